// The file-system operations on real files. Each case lays out its own
// entries in a fresh scratch folder.
#include <gtest/gtest.h>

#include "platform/file_ops.h"
#include "tests/wine/scratch_folder.h"

namespace {

using FileOpsTest = ScratchFolderTest;

// Opens `path` as another program holding it would: no sharing of delete.
HANDLE HoldOpen(const WideString& path) {
  // Leaving out FILE_SHARE_DELETE is what makes a removal fail while the handle is open. Backup
  // semantics let the same call open a folder. The caller checks for INVALID_HANDLE_VALUE and
  // closes the handle.
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

TEST_F(FileOpsTest, PathExistsTellsPresentFromAbsent) {
  MakeFile(L"file.txt");
  MakeFolder(L"folder");
  // The error tells which level is absent: ERROR_FILE_NOT_FOUND when only the last part is
  // missing, ERROR_PATH_NOT_FOUND when a parent is. IsAbsentError has to accept both.
  const struct {
    const wchar_t* relative;
    bool exists;
    DWORD error;
  } cases[] = {
      {L"file.txt", true, 0},
      {L"folder", true, 0},
      {L"folder\\", true, 0},
      {L"missing.txt", false, ERROR_FILE_NOT_FOUND},
      {L"missing\\child.txt", false, ERROR_PATH_NOT_FOUND},
      {L"missing\\deeper\\child.txt", false, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.relative));
    // A value no case expects, so that a success which forgot to write 0 would be noticed.
    DWORD error = 12345;
    EXPECT_EQ(PathExists(At(c.relative), &error), c.exists);
    EXPECT_EQ(error, c.error);
    if (!c.exists) {
      EXPECT_TRUE(IsAbsentError(error));
    }
  }
}

TEST_F(FileOpsTest, PathExistsBelowAFileIsAbsent) {
  MakeFile(L"file.txt");
  DWORD error = 0;
  EXPECT_FALSE(PathExists(At(L"file.txt\\child"), &error));
  // Here only the kind of error matters, not which of the absent codes it is.
  EXPECT_TRUE(IsAbsentError(error)) << error;
}

TEST_F(FileOpsTest, RemoveEntryRemovesFilesAndEmptyFolders) {
  MakeFile(L"plain.txt");
  // The last argument marks the entry read-only. Windows refuses a plain delete of such a file, so
  // RemoveEntry has to deal with the mark itself.
  MakeFile(L"read-only.txt", "kept?", true);
  MakeFolder(L"empty");
  MakeFolder(L"read-only folder", true);
  for (const wchar_t* relative :
       {L"plain.txt", L"read-only.txt", L"empty", L"read-only folder"}) {
    SCOPED_TRACE(Narrow(relative));
    DWORD error = 12345;
    EXPECT_TRUE(RemoveEntry(At(relative), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(Present(relative));
  }
}

// The wanted state already holds, so a missing entry counts as success with error 0, even when its
// parent is missing too.
TEST_F(FileOpsTest, RemoveEntryOfNothingIsDone) {
  for (const wchar_t* relative : {L"missing.txt", L"missing\\child.txt"}) {
    SCOPED_TRACE(Narrow(relative));
    DWORD error = 12345;
    EXPECT_TRUE(RemoveEntry(At(relative), &error));
    EXPECT_EQ(error, 0u);
  }
}

// RemoveEntry takes a single entry and never empties a folder; that is left to RemoveTree.
TEST_F(FileOpsTest, RemoveEntryLeavesAFolderWithContents) {
  MakeFolder(L"full");
  MakeFile(L"full\\inside.txt");
  DWORD error = 0;
  EXPECT_FALSE(RemoveEntry(At(L"full"), &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(Present(L"full\\inside.txt"));
}

// Even if the attempt has to take the mark off first, a removal that fails must leave the file as
// it found it.
TEST_F(FileOpsTest, AFailedRemovalKeepsTheReadOnlyMark) {
  MakeFile(L"held.txt", "x", true);
  HANDLE held = HoldOpen(At(L"held.txt"));
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD error = 0;
  EXPECT_FALSE(RemoveEntry(At(L"held.txt"), &error));
  EXPECT_NE(error, 0u);
  CloseHandle(held);
  EXPECT_TRUE(Present(L"held.txt"));
  EXPECT_NE(GetFileAttributesW(At(L"held.txt").c_str()) & FILE_ATTRIBUTE_READONLY,
            0u);
}

TEST_F(FileOpsTest, CreateDirectoryTreeMakesEveryMissingLevel) {
  MakeFolder(L"existing");
  // Covers several missing levels at once, a folder already there, a partly existing path, forward
  // slashes and a trailing separator.
  for (const wchar_t* relative :
       {L"a\\b\\c\\d\\e", L"existing", L"existing\\x\\y", L"slashes/p/q",
        L"trailing\\r\\"}) {
    SCOPED_TRACE(Narrow(relative));
    DWORD error = 12345;
    EXPECT_TRUE(CreateDirectoryTree(At(relative), &error));
    EXPECT_EQ(error, 0u);
    const DWORD attributes = GetFileAttributesW(At(relative).c_str());
    // Has to come before the folder check: INVALID_FILE_ATTRIBUTES has all bits set, so a missing
    // entry would pass as a folder.
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  }
}

TEST_F(FileOpsTest, CreateDirectoryTreeStopsAtAFileInTheWay) {
  MakeFile(L"file");
  // CreateDirectoryW reports ERROR_ALREADY_EXISTS for a file and for a folder alike. An existing
  // folder counts as success in the test above, so the two must be told apart.
  const struct {
    const wchar_t* relative;
    DWORD error;  // 0: any failure
  } cases[] = {
      {L"file", ERROR_ALREADY_EXISTS},
      {L"file\\below", 0},
      {L"file\\below\\deeper", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.relative));
    DWORD error = 0;
    EXPECT_FALSE(CreateDirectoryTree(At(c.relative), &error));
    if (c.error != 0) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_NE(error, 0u);
    }
  }
  const DWORD attributes = GetFileAttributesW(At(L"file").c_str());
  // Also fails if the file is gone, since the invalid value has the directory bit set.
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << "file replaced";
}

// A folder can go only once it is empty, so the tree has to be taken from the bottom up. Read-only
// files and a read-only folder lie at different depths, so the mark must be handled at each level.
TEST_F(FileOpsTest, RemoveTreeRemovesEverythingBelow) {
  MakeFolder(L"tree");
  MakeFile(L"tree\\top.txt", "x", true);
  MakeFolder(L"tree\\one");
  MakeFile(L"tree\\one\\a.txt");
  MakeFile(L"tree\\one\\b.txt", "x", true);
  MakeFolder(L"tree\\one\\two");
  MakeFolder(L"tree\\one\\two\\three", true);
  MakeFile(L"tree\\one\\two\\deep.txt", "x", true);
  MakeFolder(L"tree\\empty");
  DWORD error = 12345;
  EXPECT_TRUE(RemoveTree(At(L"tree"), &error));
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(Present(L"tree"));
}

TEST_F(FileOpsTest, RemoveTreeOfAFileOrOfNothing) {
  MakeFile(L"lone.txt", "x", true);
  for (const wchar_t* relative :
       {L"lone.txt", L"missing", L"missing\\below"}) {
    SCOPED_TRACE(Narrow(relative));
    DWORD error = 12345;
    EXPECT_TRUE(RemoveTree(At(relative), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(Present(relative));
  }
}

// One held file must not end the walk: its neighbour in a and the whole of b still go, while a and
// tree stay because they are not empty.
TEST_F(FileOpsTest, RemoveTreeGoesAsFarAsItCan) {
  MakeFolder(L"tree");
  MakeFolder(L"tree\\a");
  MakeFile(L"tree\\a\\held.txt");
  MakeFile(L"tree\\a\\free.txt");
  MakeFolder(L"tree\\b");
  MakeFile(L"tree\\b\\free.txt", "x", true);
  HANDLE held = HoldOpen(At(L"tree\\a\\held.txt"));
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD error = 0;
  EXPECT_FALSE(RemoveTree(At(L"tree"), &error));
  CloseHandle(held);
  EXPECT_NE(error, 0u);
  // An absent error would tell the caller that nothing is left, although the held file still is.
  EXPECT_FALSE(IsAbsentError(error)) << error;
  EXPECT_TRUE(Present(L"tree\\a\\held.txt"));
  EXPECT_FALSE(Present(L"tree\\a\\free.txt"));
  EXPECT_FALSE(Present(L"tree\\b"));
}

}  // namespace
