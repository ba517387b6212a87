// Links inside a tree that point outside it: removing the tree removes the
// links themselves and leaves what they point to alone.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "platform/file_ops.h"
#include "tests/wine/scratch_folder.h"

namespace {

class LinksTest : public ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    MakeFolder(L"outside");
    MakeFile(L"outside\\keep.txt", "keep");
    MakeFile(L"outside-file.txt", "keep");
    MakeFolder(L"tree");
  }

  // Makes a link, or notes in skip_reason_ why this system cannot: the
  // call may report success without leaving a link behind. A folder link
  // falls back to a junction.
  void MakeLink(const WideString& relative, const WideString& target,
                bool folder) {
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    const BOOLEAN made =
        CreateSymbolicLinkW(At(relative).c_str(), At(target).c_str(), flags);
    const DWORD error = GetLastError();
    if (IsLinkAt(relative)) return;
    std::string reason = "cannot make a symbolic link (result " +
                         std::to_string(made) + ", error " +
                         std::to_string(error) + ", no link after)";
    if (folder) {
      const DWORD junction_error = MakeJunction(relative, target);
      if (junction_error == 0 && IsLinkAt(relative)) return;
      reason += " nor a junction (error " + std::to_string(junction_error) + ")";
    }
    skip_reason_ = "this system " + reason;
  }

  bool IsLinkAt(const WideString& relative) const {
    const DWORD attributes = GetFileAttributesW(At(relative).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  }

  // A mount point on a new empty folder; the error code, 0 when made.
  DWORD MakeJunction(const WideString& relative, const WideString& target) {
    if (!CreateDirectoryW(At(relative).c_str(), nullptr)) return GetLastError();
    HANDLE folder = CreateFileW(
        At(relative).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      RemoveDirectoryW(At(relative).c_str());
      return error;
    }
    // The mount point layout: tag, sizes, then the substitute name and an
    // empty print name, each ending in a NUL.
    const WideString name = L"\\??\\" + At(target);
    std::vector<WORD> data;
    const WORD name_bytes = static_cast<WORD>(name.size() * sizeof(WCHAR));
    const WORD path_bytes = name_bytes + 2 * sizeof(WCHAR);
    data = {0, 0, static_cast<WORD>(8 + path_bytes), 0, 0, name_bytes,
            static_cast<WORD>(name_bytes + sizeof(WCHAR)), 0};
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(data.data(), &tag, sizeof(tag));
    data.insert(data.end(), name.begin(), name.end());
    data.push_back(0);
    data.push_back(0);
    DWORD returned = 0;
    const BOOL made = DeviceIoControl(
        folder, FSCTL_SET_REPARSE_POINT, data.data(),
        static_cast<DWORD>(data.size() * sizeof(WORD)), nullptr, 0,
        &returned, nullptr);
    const DWORD error = made ? 0 : GetLastError();
    CloseHandle(folder);
    if (!made) RemoveDirectoryW(At(relative).c_str());
    return error;
  }

  std::string skip_reason_;
};

TEST_F(LinksTest, RemoveTreeRemovesLinksNotWhatTheyPointTo) {
  MakeLink(L"tree\\folder-link", L"outside", true);
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  MakeLink(L"tree\\file-link", L"outside-file.txt", false);
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  DWORD error = 12345;
  EXPECT_TRUE(RemoveTree(At(L"tree"), &error));
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(Present(L"tree"));
  EXPECT_TRUE(Present(L"outside\\keep.txt"));
  EXPECT_TRUE(Present(L"outside-file.txt"));
}

TEST_F(LinksTest, RemoveEntryOfALinkKeepsItsTarget) {
  MakeLink(L"tree\\folder-link", L"outside", true);
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  DWORD error = 12345;
  EXPECT_TRUE(RemoveEntry(At(L"tree\\folder-link"), &error));
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(Present(L"tree\\folder-link"));
  EXPECT_TRUE(Present(L"outside\\keep.txt"));
}

// The read-only mark belongs to the file, not to one of its names: a walk
// that cleared it to delete the name inside would leave the user's name
// writable. Where the system cannot delete it with the mark (Wine, Windows
// before 10 1809), the name inside stays.
TEST_F(LinksTest, AHardLinkLeavesTheOtherNameReadOnly) {
  MakeFile(L"outside\\read-only.txt", "the user's", /*read_only=*/true);
  if (!CreateHardLinkW(At(L"tree\\shared.txt").c_str(),
                       At(L"outside\\read-only.txt").c_str(), nullptr)) {
    GTEST_SKIP() << "this system cannot make a hard link: " << GetLastError();
  }
  MakeFile(L"tree\\own.txt", "x", /*read_only=*/true);
  DWORD error = 0;
  const bool gone = RemoveTree(At(L"tree"), &error);
  EXPECT_EQ(gone, !Present(L"tree\\shared.txt"));
  EXPECT_FALSE(Present(L"tree\\own.txt")) << "its only name: the mark goes";
  const DWORD attributes = GetFileAttributesW(At(L"outside\\read-only.txt").c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY) << "the user's file lost its mark";
  if (!gone) {
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST_F(LinksTest, ALinkIsThereOnlyWhileItsTargetIs) {
  MakeLink(L"tree\\folder-link", L"outside", true);
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  DWORD error = 12345;
  EXPECT_TRUE(PathExists(At(L"tree\\folder-link"), &error));
  EXPECT_EQ(error, 0u);
  ASSERT_TRUE(DeleteFileW(At(L"outside\\keep.txt").c_str()));
  ASSERT_TRUE(RemoveDirectoryW(At(L"outside").c_str()));
  EXPECT_FALSE(PathExists(At(L"tree\\folder-link"), &error));
  EXPECT_TRUE(IsAbsentError(error)) << error;
  EXPECT_TRUE(Present(L"tree\\folder-link")) << "the link itself went";
}

}  // namespace
