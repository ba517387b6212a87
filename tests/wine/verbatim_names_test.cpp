// Entries the plain path form cannot name: a trailing dot or space is
// trimmed from it, and it stops at MAX_PATH. Other tools make such entries
// through the "\\?\" form, and removing a tree must still take them.
#include <gtest/gtest.h>

#include "platform/file_ops.h"
#include "tests/wine/scratch_folder.h"

namespace {

using VerbatimNamesTest = ScratchFolderTest;

WideString Verbatim(const WideString& path) { return L"\\\\?\\" + path; }

bool MakeVerbatimFile(const WideString& path) {
  HANDLE file = CreateFileW(Verbatim(path).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

TEST_F(VerbatimNamesTest, RemoveTreeTakesNamesEndingInADotOrSpace) {
  // The tree given as the plain form would name it, in each of its spellings.
  for (const WideString& given :
       {At(L"tree"), At(L"tree\\"), At(L"tree/")}) {
    SCOPED_TRACE(Narrow(given));
    MakeFolder(L"tree");
    for (const WideString name : {L"folder.", L"folder "}) {
      ASSERT_TRUE(CreateDirectoryW(Verbatim(At(L"tree\\" + name)).c_str(),
                                   nullptr))
          << Narrow(name);
      ASSERT_TRUE(MakeVerbatimFile(At(L"tree\\" + name + L"\\inside.txt")));
    }
    for (const WideString name : {L"file.", L"file "}) {
      ASSERT_TRUE(MakeVerbatimFile(At(L"tree\\" + name))) << Narrow(name);
    }

    DWORD error = 12345;
    EXPECT_TRUE(RemoveTree(given, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(Present(L"tree"));
  }
}

// Wine sets no such limit, so under it this only shows that the walk works
// on so long a tree; on Windows the plain form would fail here.
TEST_F(VerbatimNamesTest, RemoveTreeReachesPastMaxPath) {
  WideString deep = L"tree";
  while (At(deep).size() < 2 * MAX_PATH) deep += L"\\" + WideString(40, L'd');
  DWORD error = 12345;
  ASSERT_TRUE(CreateDirectoryTree(Verbatim(At(deep)), &error)) << error;
  ASSERT_TRUE(MakeVerbatimFile(At(deep + L"\\file.txt")));

  EXPECT_TRUE(RemoveTree(At(L"tree"), &error));
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(Present(L"tree"));
}

}  // namespace
