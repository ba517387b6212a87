// The one header through which the launcher reaches the operating system.
// On Windows it is <windows.h>. Elsewhere it declares exactly the subset the
// launcher uses, so the logic builds natively and tests link a scripted fake
// in place of the system. Wide text is UTF-16 on both: WCHAR is wchar_t on
// Windows and char16_t where wchar_t is wider.
#ifndef QRV_PLATFORM_WIN32_H
#define QRV_PLATFORM_WIN32_H

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#include <objbase.h>

#else  // !_WIN32

#include <cstdint>

#define WINAPI
#define APIENTRY

typedef int BOOL;
typedef int INT;
typedef std::int32_t HRESULT;
typedef unsigned int UINT;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::uintptr_t SIZE_T;
typedef char16_t WCHAR;
typedef char CHAR;
typedef void* HANDLE;
typedef void* LPVOID;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef CHAR* LPSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef BYTE BOOLEAN;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef std::intptr_t(WINAPI* FARPROC)();

struct HWND__;
typedef HWND__* HWND;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct DPI_AWARENESS_CONTEXT__;
typedef DPI_AWARENESS_CONTEXT__* DPI_AWARENESS_CONTEXT;
#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 \
  (reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<std::intptr_t>(-4)))
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u

#define TRUE 1
#define FALSE 0
#define INFINITE 0xFFFFFFFFu
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_FAILED 0xFFFFFFFFu

#define HANDLE_FLAG_INHERIT 0x00000001u
#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u
#define CREATE_NO_WINDOW 0x08000000u
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(~std::uintptr_t{0}))
#define STILL_ACTIVE 259u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x00001000u
#define FIND_FIRST_EX_LARGE_FETCH 0x00000002u

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u

#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define RPC_E_CHANGED_MODE static_cast<HRESULT>(0x80010106u)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u

#define DELETE 0x00010000u
#define SYNCHRONIZE 0x00100000u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u
#define OPEN_EXISTING 3u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_NAME_NORMALIZED 0x0u
#define VOLUME_NAME_DOS 0x0u
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NOT_READY 21u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_BAD_NETPATH 53u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_NETNAME_DELETED 64u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MORE_DATA 234u
#define ERROR_INVALID_NAME 123u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_DIRECTORY 267u
#define ERROR_OPERATION_ABORTED 995u

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;

enum FINDEX_INFO_LEVELS { FindExInfoStandard, FindExInfoBasic };
enum FINDEX_SEARCH_OPS { FindExSearchNameMatch, FindExSearchLimitToDirectories };

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    std::int32_t HighPart;
  } u;
  LONGLONG QuadPart;
};

// The classes the launcher uses keep their Windows values.
enum FILE_INFO_BY_HANDLE_CLASS : int {
  FileBasicInfo = 0,
  FileStandardInfo = 1,
  FileNameInfo = 2,
  FileIdBothDirectoryInfo = 10,
  FileIdBothDirectoryRestartInfo = 11,
  FileFullDirectoryInfo = 14,
  FileFullDirectoryRestartInfo = 15,
  FileDispositionInfo = 4,
  FileIdInfo = 18,
};

struct FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
};

struct FILE_STANDARD_INFO {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  DWORD NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};

struct FILE_ID_128 {
  BYTE Identifier[16];
};

struct FILE_ID_INFO {
  ULONGLONG VolumeSerialNumber;
  FILE_ID_128 FileId;
};

struct FILE_FULL_DIR_INFO {
  DWORD NextEntryOffset;
  DWORD FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  DWORD FileAttributes;
  DWORD FileNameLength;  // in bytes
  DWORD EaSize;
  WCHAR FileName[1];
};

struct FILE_ID_BOTH_DIR_INFO {
  DWORD NextEntryOffset;
  DWORD FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  DWORD FileAttributes;
  DWORD FileNameLength;  // in bytes
  DWORD EaSize;
  char ShortNameLength;  // in bytes
  WCHAR ShortName[12];
  LARGE_INTEGER FileId;
  WCHAR FileName[1];
};

struct FILE_NAME_INFO {
  DWORD FileNameLength;  // in bytes
  WCHAR FileName[1];
};

struct FILE_DISPOSITION_INFO {
  BOOLEAN DeleteFile;
};

struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

// kernel32
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id);
BOOL CloseHandle(HANDLE handle);
BOOL CreatePipe(HANDLE* read_end, HANDLE* write_end,
                LPSECURITY_ATTRIBUTES attributes, DWORD size);
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes,
                    BOOL inherit_handles, DWORD flags, LPVOID environment,
                    LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION process_info);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
              LPOVERLAPPED overlapped);
BOOL TerminateProcess(HANDLE process, UINT exit_code);
DWORD GetFileAttributesW(LPCWSTR path);
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
DWORD GetCurrentProcessId();
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
void Sleep(DWORD milliseconds);
DWORD GetLastError();
HANDLE OpenProcess(DWORD access, BOOL inherit_handle, DWORD process_id);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS info_level,
                        LPVOID find_data, FINDEX_SEARCH_OPS search_op,
                        LPVOID search_filter, DWORD flags);
BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW find_data);
BOOL FindClose(HANDLE search);
DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* file_part);
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                   DWORD flags, HANDLE template_file);
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD size,
                                DWORD flags);
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                  LPVOID information, DWORD size);
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                LPVOID information, DWORD size);
int CompareStringOrdinal(LPCWSTR first, int first_length, LPCWSTR second,
                         int second_length, BOOL ignore_case);
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// user32
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// shell32
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR operation, LPCWSTR file,
                        LPCWSTR parameters, LPCWSTR directory, INT show);

// ole32
HRESULT CoInitializeEx(LPVOID reserved, DWORD co_init);
void CoUninitialize();

#endif  // _WIN32

#endif  // QRV_PLATFORM_WIN32_H
