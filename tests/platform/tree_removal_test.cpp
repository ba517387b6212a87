// The removal walk on the fake: what it removes, what it leaves because it
// leads elsewhere, read-only files with other links, and depth.
#include "platform/tree_removal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "tests/fake/fake_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char kTemp[] = "C:\\Temp";
const char kTree[] = "C:\\Temp\\tree";
const char kOutside[] = "C:\\Users\\me";

class TreeRemovalTest : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    fake::AddDirectory(kTemp);
    fake::AddDirectory(kTree);
    fake::AddDirectory(kOutside);
    fake::AddFile(std::string(kOutside) + "\\notes.txt", /*read_only=*/true);
    fake::AddDirectory(std::string(kOutside) + "\\empty");
  }

  static std::string In(const std::string& relative) {
    return std::string(kTree) + "\\" + relative;
  }

  bool RemoveTreeAt(const std::string& path, DWORD* error) {
    const bool gone = RemoveCheckedTree(fake::Wide(path), TreeRemoval(), error);
    fake::EndRun();
    return gone;
  }

  // The user's files outside the tree, exactly as they were made.
  void ExpectOutsideUntouched() {
    bool read_only = false;
    DWORD links = 0;
    ASSERT_TRUE(fake::FileState(std::string(kOutside) + "\\notes.txt",
                                &read_only, &links));
    EXPECT_TRUE(read_only) << "the read-only mark was cleared";
    EXPECT_TRUE(fake::Exists(std::string(kOutside) + "\\empty"));
  }
};

TEST_F(TreeRemovalTest, RemovesEverythingBelowAndWindowsLinksAsThemselves) {
  fake::AddDirectory(In("Default"));
  fake::AddDirectory(In("Default\\Cache"));
  fake::AddFile(In("Default\\Cache\\index"));
  fake::AddFile(In("Local State"), /*read_only=*/true);
  fake::AddLink(In("to-file"), std::string(kOutside) + "\\notes.txt");
  fake::AddLink(In("to-folder"), std::string(kOutside) + "\\empty",
                fake::EntryKind::kLinkToDirectory);
  DWORD error = 12345;
  // The folder named in another case and the plain form: the system
  // resolves both. The tree's own name is taken exactly: in a folder that
  // tells case, "Tree" would be another entry.
  EXPECT_TRUE(RemoveTreeAt("c:\\TEMP\\Tree\\", &error));
  EXPECT_TRUE(fake::Exists(kTree));
  EXPECT_TRUE(RemoveTreeAt("c:\\TEMP\\tree\\", &error));
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(fake::Exists(kTree));
  EXPECT_TRUE(fake::Exists(kTemp));
  ExpectOutsideUntouched();
}

TEST_F(TreeRemovalTest, DeletesThroughTheHandleItChecked) {
  fake::AddFile(In("one"));
  fake::ClearLog();
  DWORD error = 12345;
  EXPECT_TRUE(RemoveTreeAt(In("one"), &error));
  EXPECT_THAT(
      fake::CallsOf({"CreateFileW", "GetFinalPathNameByHandleW",
                     "GetFileInformationByHandleEx",
                     "SetFileInformationByHandle", "CloseHandle"}),
      ElementsAre(
          // The folder, followed as given, for the path meant.
          "CreateFileW(\"\\\\?\\C:\\Temp\\tree\", access=0x80, share=0x7, "
          "null, OPEN_EXISTING, flags=0x2000000, null)",
          "GetFinalPathNameByHandleW(file1, size=260, flags=0x0)",
          "GetFileInformationByHandleEx(file1, id, size=24)",
          "CloseHandle(file1)",
          // The entry itself, links unfollowed.
          "CreateFileW(\"\\\\?\\C:\\Temp\\tree\\one\", access=0x110181, "
          "share=0x7, null, OPEN_EXISTING, flags=0x2200000, null)",
          "GetFileInformationByHandleEx(file2, basic, size=40)",
          "GetFileInformationByHandleEx(file2, standard, size=24)",
          "GetFinalPathNameByHandleW(file2, size=260, flags=0x0)",
          "SetFileInformationByHandle(file2, disposition-ex, flags=0x13, "
          "size=4)",
          "SetFileInformationByHandle(file2, disposition, delete, size=1)",
          "CloseHandle(file2)"));
  EXPECT_FALSE(fake::Exists(In("one")));
}

// Links of the host as Wine shows them: opening one reaches its target.
TEST_F(TreeRemovalTest, LeavesHostLinksAndWhatTheyLeadTo) {
  fake::AddDirectory(In("Default"));
  fake::AddFile(In("Default\\Preferences"));
  fake::AddLink(In("Default\\to-file"), std::string(kOutside) + "\\notes.txt",
                fake::EntryKind::kHostLinkToFile);
  fake::AddLink(In("to-folder"), std::string(kOutside) + "\\empty",
                fake::EntryKind::kHostLinkToDirectory);
  fake::AddLink(In("dangling"), "C:\\nowhere", fake::EntryKind::kHostLinkToFile);
  DWORD error = 0;
  EXPECT_FALSE(RemoveTreeAt(kTree, &error));
  EXPECT_EQ(error, kLeadsElsewhereError);
  EXPECT_FALSE(fake::Exists(In("Default\\Preferences")));
  EXPECT_TRUE(fake::Exists(In("Default\\to-file")));
  EXPECT_TRUE(fake::Exists(In("to-folder")));
  ExpectOutsideUntouched();
}

TEST_F(TreeRemovalTest, ATreeThatIsItselfAHostLinkIsLeft) {
  fake::AddLink("C:\\Temp\\linked", kOutside, fake::EntryKind::kHostLinkToDirectory);
  fake::AddLink("C:\\Temp\\linked-file", std::string(kOutside) + "\\notes.txt",
                fake::EntryKind::kHostLinkToFile);
  for (const char* path : {"C:\\Temp\\linked", "C:\\Temp\\linked-file"}) {
    SCOPED_TRACE(path);
    DWORD error = 0;
    EXPECT_FALSE(RemoveTreeAt(path, &error));
    EXPECT_EQ(error, kLeadsElsewhereError);
    EXPECT_FALSE(RemoveCheckedEntry(fake::Wide(path), &error));
    EXPECT_EQ(error, kLeadsElsewhereError);
    EXPECT_TRUE(fake::Exists(path));
  }
  ExpectOutsideUntouched();
}

// A folder that tells case, as Windows allows per folder and as the host
// is under Wine: `X`, `x` and a link `x` to `X` are three entries, and only
// the one of the very name asked, proved by its identity, goes. A search
// there still matches names with case ignored.
TEST_F(TreeRemovalTest, InAFolderThatTellsCaseOnlyTheVeryEntryGoes) {
  const std::string dev = "C:\\Dev";
  const std::string ours = dev + "\\qrv-1", users = dev + "\\QRV-1";
  const std::string old = dev + "\\x.old", users_old = dev + "\\X.OLD";
  const struct {
    const char* name;
    bool ours_there;  // ours is a folder (or a file for .old) of its own
    fake::EntryKind link;  // kFile: no link in ours' place
    bool ours_gone;
  } cases[] = {
      {"ours beside the user's", true, fake::EntryKind::kFile, true},
      {"only the user's", false, fake::EntryKind::kFile, true},
      {"ours replaced by a host link to the user's", false,
       fake::EntryKind::kHostLinkToDirectory, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::MakeCaseSensitive(dev);
    fake::AddDirectory(dev);
    fake::AddDirectory(users);
    fake::AddFile(users + "\\the user's");
    fake::AddFile(users_old);
    if (c.ours_there) {
      fake::AddDirectory(ours);
      fake::AddFile(ours + "\\Preferences");
      fake::AddFile(old);
    }
    if (c.link != fake::EntryKind::kFile) {
      fake::AddLink(ours, users, c.link);
      fake::AddLink(old, users_old, fake::EntryKind::kHostLinkToFile);
    }
    DWORD error = 0;
    EXPECT_EQ(RemoveTreeAt(ours, &error), c.ours_gone) << error;
    EXPECT_EQ(RemoveCheckedEntry(fake::Wide(old), &error), c.ours_gone) << error;
    fake::EndRun();
    EXPECT_TRUE(fake::Exists(users + "\\the user's"));
    EXPECT_TRUE(fake::Exists(users_old));
    if (c.ours_there) {
      EXPECT_FALSE(fake::Exists(ours));
      EXPECT_FALSE(fake::Exists(old));
    }
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

// The profile is removed only while it is the very folder made: another
// put in its place meanwhile, under the same name, stays with all in it.
TEST_F(TreeRemovalTest, ATreeGoesOnlyWhileItIsTheFolderItWas) {
  EntryIdentity made;
  DWORD error = 0;
  ASSERT_TRUE(ReadCheckedIdentity(fake::Wide(kTree), &made, &error));
  TreeRemoval how;
  how.expected = &made;
  fake::AddFile(In("Preferences"));
  EXPECT_TRUE(RemoveCheckedTree(fake::Wide(kTree), how, &error)) << error;
  EXPECT_FALSE(fake::Exists(kTree));

  fake::AddDirectory(kTree);
  fake::AddFile(In("the user's"));
  EXPECT_FALSE(RemoveCheckedTree(fake::Wide(kTree), how, &error));
  EXPECT_EQ(error, kLeadsElsewhereError);
  EXPECT_TRUE(fake::Exists(In("the user's")));
  fake::EndRun();
}

TEST_F(TreeRemovalTest, AReadOnlyFileWithOtherLinksKeepsItsMark) {
  const struct {
    const char* name;
    bool disposition_ex;
    bool link_gone;
  } cases[] = {
      {"where the system can ignore the mark: deleted", true, true},
      {"where it cannot (Wine): left", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake::CurrentOptions().disposition_ex = c.disposition_ex;
    fake::AddHardLink(In("shared"), std::string(kOutside) + "\\notes.txt");
    fake::AddFile(In("own"), /*read_only=*/true);
    DWORD error = 0;
    EXPECT_EQ(RemoveTreeAt(kTree, &error), c.link_gone);
    EXPECT_EQ(fake::Exists(In("shared")), !c.link_gone);
    EXPECT_FALSE(fake::Exists(In("own"))) << "its only link: mark cleared";
    if (!c.link_gone) {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    ExpectOutsideUntouched();
    bool read_only = false;
    DWORD links = 0;
    ASSERT_TRUE(fake::FileState(std::string(kOutside) + "\\notes.txt",
                                &read_only, &links));
    EXPECT_EQ(links, c.link_gone ? 1u : 2u);
  }
}

TEST_F(TreeRemovalTest, AHeldFileStaysWithItsFoldersAndTheRestGoes) {
  fake::AddDirectory(In("a"));
  fake::AddFile(In("a\\held"));
  fake::AddFile(In("a\\free"));
  fake::AddFile(In("free"));
  fake::HoldOpen(In("a\\held"));
  DWORD error = 0;
  EXPECT_FALSE(RemoveTreeAt(kTree, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(fake::Exists(In("a\\held")));
  EXPECT_FALSE(fake::Exists(In("a\\free")));
  EXPECT_FALSE(fake::Exists(In("free")));
}

TEST_F(TreeRemovalTest, RemoveEntryTakesOneEntry) {
  fake::AddFile("C:\\Temp\\app.exe.old", /*read_only=*/true);
  fake::AddFile(In("inside"));
  fake::AddLink("C:\\Temp\\junction", kOutside, fake::EntryKind::kLinkToDirectory);
  const struct {
    const char* path;
    bool gone;
    DWORD error;
  } cases[] = {
      {"C:\\Temp\\app.exe.old", true, 0},
      {"C:\\Temp\\nothing.old", true, 0},
      {"C:\\Temp\\junction", true, 0},
      {kTree, false, ERROR_DIR_NOT_EMPTY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    DWORD error = 12345;
    EXPECT_EQ(RemoveCheckedEntry(fake::Wide(c.path), &error), c.gone);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(fake::Exists(c.path), !c.gone);
  }
  fake::EndRun();
  ExpectOutsideUntouched();
}

TEST_F(TreeRemovalTest, PastMaxPathTheVolumePathTellsWhere) {
  fake::CurrentOptions().final_path_stops_at_max_path = true;
  std::string deep = kTree;
  while (deep.size() < 2 * MAX_PATH) {
    deep += "\\" + std::string(40, 'd');
    fake::AddDirectory(deep);
  }
  fake::AddFile(deep + "\\file");
  fake::AddLink(deep + "\\to-folder", std::string(kOutside) + "\\empty",
                fake::EntryKind::kHostLinkToDirectory);
  fake::AddLink(deep + "\\to-file", std::string(kOutside) + "\\notes.txt",
                fake::EntryKind::kHostLinkToFile);
  DWORD error = 0;
  EXPECT_FALSE(RemoveTreeAt(kTree, &error));
  EXPECT_EQ(error, kLeadsElsewhereError);
  EXPECT_FALSE(fake::Exists(deep + "\\file"));
  EXPECT_TRUE(fake::Exists(deep + "\\to-folder"));
  EXPECT_TRUE(fake::Exists(deep + "\\to-file"));
  ExpectOutsideUntouched();
}

// Deep enough to overflow a walk that recursed (tr-walk-recursive in
// tools/mutants.json), run on a thread with only 64 KiB of stack, and no
// deeper: each level costs the fake more than the last.
struct DeepRun {
  std::string path;
  bool gone = false;
  DWORD error = 0;
};

void* RemoveOnSmallStack(void* parameter) {
  DeepRun* run = static_cast<DeepRun*>(parameter);
  run->gone = RemoveCheckedTree(fake::Wide(run->path), TreeRemoval(), &run->error);
  return nullptr;
}

TEST_F(TreeRemovalTest, AThousandLevelsOnASmallStack) {
  // As under Wine: past MAX_PATH the path on the volume tells where.
  fake::CurrentOptions().final_path_stops_at_max_path = true;
  std::string deep = kTree;
  for (int level = 0; level < 1000; ++level) {
    deep += "\\d";
    fake::AddDirectory(deep);
  }
  fake::AddFile(deep + "\\leaf");
  fake::AddFile(In("beside"));
  // Held first: the walk goes all the way down and back, and leaves the
  // chain above the held file; let go, the next walk takes it all.
  fake::HoldOpenUntil(deep + "\\leaf", 1);
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "deepest file held: left" : "removed");
    if (!held) Sleep(1);  // the fake's clock: the hold ends
    fake::ClearLog();
    DeepRun run;
    run.path = kTree;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, RemoveOnSmallStack, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    fake::EndRun();

    EXPECT_EQ(run.gone, !held);
    EXPECT_EQ(fake::Exists(kTree), held);
    EXPECT_EQ(fake::Exists(deep + "\\leaf"), held);
    EXPECT_FALSE(fake::Exists(In("beside")));
  }
  ExpectOutsideUntouched();
}

}  // namespace
