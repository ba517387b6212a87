#include "tests/wine/scratch_folder.h"

#include <cstring>
#include <vector>

#include "platform/paths.h"

namespace {

// Clears read-only marks and removes everything below `path` without the
// code under test, so a fault in it cannot leave litter behind for the
// next test to trip over.
void Wipe(const WideString& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(JoinPath(path, L"*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const WideString name = entry.cFileName;
        if (name != L"." && name != L"..") Wipe(JoinPath(path, name));
      } while (FindNextFileW(search, &entry));
      FindClose(search);
    }
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(path.c_str());
  } else {
    DeleteFileW(path.c_str());
  }
}

}  // namespace

void ScratchFolderTest::SetUp() {
  WCHAR temp[MAX_PATH + 1] = {};
  ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
  const ::testing::TestInfo* info =
      ::testing::UnitTest::GetInstance()->current_test_info();
  root_ = JoinPath(temp, L"qrv-test-" + std::to_wstring(GetCurrentProcessId()) +
                             L"-" + WideString(info->name(),
                                                info->name() + std::strlen(info->name())));
  Wipe(root_);
  ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr)) << GetLastError();
}

void ScratchFolderTest::TearDown() {
  Wipe(root_);
  EXPECT_EQ(GetFileAttributesW(root_.c_str()), INVALID_FILE_ATTRIBUTES)
      << "scratch folder left behind: " << Narrow(root_);
}

WideString ScratchFolderTest::At(const WideString& relative) const {
  return JoinPath(root_, relative);
}

void ScratchFolderTest::MakeFile(const WideString& relative,
                                 const std::string& content, bool read_only) {
  HANDLE file = CreateFileW(At(relative).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE)
      << Narrow(relative) << ": " << GetLastError();
  DWORD written = 0;
  const BOOL ok = WriteFile(file, content.data(),
                            static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
  ASSERT_TRUE(ok && written == content.size()) << Narrow(relative);
  if (read_only) {
    ASSERT_TRUE(SetFileAttributesW(At(relative).c_str(), FILE_ATTRIBUTE_READONLY));
  }
}

void ScratchFolderTest::MakeFolder(const WideString& relative, bool read_only) {
  ASSERT_TRUE(CreateDirectoryW(At(relative).c_str(), nullptr))
      << Narrow(relative) << ": " << GetLastError();
  if (read_only) {
    ASSERT_TRUE(SetFileAttributesW(At(relative).c_str(), FILE_ATTRIBUTE_READONLY));
  }
}

bool ScratchFolderTest::Present(const WideString& relative) const {
  return GetFileAttributesW(At(relative).c_str()) != INVALID_FILE_ATTRIBUTES;
}

WideString ProgramFolder() {
  std::vector<WCHAR> buffer(32768);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(),
                                          static_cast<DWORD>(buffer.size()));
  return ParentPath(WideString(buffer.data(), length));
}

std::string Narrow(const WideString& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string utf8(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      &utf8[0], size, nullptr, nullptr);
  return utf8;
}
