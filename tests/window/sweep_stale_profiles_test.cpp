/*
 * Fills a fake Temp folder with candidates and checks which of them SweepStaleProfiles removes,
 * given the launcher's own profile path and a stop flag. The path supplies the folder to search,
 * and the number at the end of each name found is taken as a process id: the profile goes only if
 * no process appears to run under it. The tests read both the resulting file system and the call
 * log, since the log also shows what was never attempted. State set up in the fake has to be in
 * place before the sweep is called.
 */
#include "window/sweep_stale_profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake/fake_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

const char kTemp[] = "C:\\Temp\\";
const char kOwn[] = "C:\\Temp\\qrv-installer-ui-912";

class SweepStaleProfilesTest : public FakeTest {
 protected:
  // False lets the sweep run through; true makes it stop before the next removal, whatever the
  // name suggests.
  std::atomic<bool> go_on_{false};
};

std::string InTemp(const std::string& name) { return kTemp + name; }

TEST_F(SweepStaleProfilesTest, RemovesOnlyProfilesOfProcessesThatAreGone) {
  enum Kind { kFolder, kFile, kLink };
  const struct {
    const char* name;
    Kind kind;
    bool swept;
  } entries[] = {
      // Process ids that no longer run.
      {"qrv-installer-ui-100", kFolder, true},    // no such process
      {"qrv-installer-ui-112", kFolder, true},    // ended, code 0
      {"qrv-installer-ui-0", kFolder, true},      // never a process
      {"qrv-installer-ui-4294967292", kFolder, true},
      // Some process runs under the id, whatever it is.
      {"qrv-installer-ui-104", kFolder, false},   // runs
      {"qrv-installer-ui-108", kFolder, false},   // open refused
      {"qrv-installer-ui-116", kFolder, false},   // ended with STILL_ACTIVE
      {"qrv-installer-ui-912", kFolder, false},   // the launcher's own
      // Names a launcher never gives its profile.
      {"qrv-installer-ui-12x", kFolder, false},
      {"qrv-installer-ui-", kFolder, false},
      {"qrv-installer-ui-0120", kFolder, false},
      {"qrv-installer-ui-+120", kFolder, false},
      {"qrv-installer-ui-4294967296", kFolder, false},
      {"qrv-installer-ui-18446744073709551716", kFolder, false},  // 2^64 + 100
      {"QRV-INSTALLER-UI-124", kFolder, false},
      {"qrv-installer-ui-12 ", kFolder, false},
      {"qrv-installer-ui-x128", kFolder, false},
      {"xqrv-installer-ui-132", kFolder, false},
      {"other-136", kFolder, false},
      // Not a folder of its own.
      {"qrv-installer-ui-140", kFile, false},
      {"qrv-installer-ui-144", kLink, false},
  };
  // Ids without a state here, such as 100, have no process at all. A refused open still proves
  // that a process exists, so 108 is kept. For 116 the exit code equals the one GetExitCodeProcess
  // reports for a running process, so the profile stays.
  fake::SetProcessState(104, fake::ProcessState::kRunning);
  fake::SetProcessState(108, fake::ProcessState::kRefused);
  fake::SetProcessState(112, fake::ProcessState::kEnded, 0);
  fake::SetProcessState(116, fake::ProcessState::kEnded, STILL_ACTIVE);
  fake::AddDirectory("C:\\Temp");
  fake::AddDirectory("C:\\Elsewhere");
  fake::AddFile("C:\\Elsewhere\\keep.txt");
  for (const auto& entry : entries) {
    const std::string path = InTemp(entry.name);
    // The file further down lets the check below show that a swept folder went with its contents.
    if (entry.kind == kFolder) fake::AddFile(path + "\\Default\\Preferences");
    if (entry.kind == kFolder) fake::AddDirectory(path);
    if (entry.kind == kFile) fake::AddFile(path);
    if (entry.kind == kLink) {
      fake::AddLink(path, "C:\\Elsewhere", fake::EntryKind::kLinkToDirectory);
    }
  }

  SweepStaleProfiles(fake::Wide(kOwn), go_on_);
  fake::EndRun();

  // Built from the same table, so a removal that no row asks for fails the comparison just as a
  // missing one does.
  std::vector<std::string> removals;
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(fake::Exists(InTemp(entry.name)), !entry.swept);
    if (entry.swept) {
      removals.push_back("RemoveTree(\"" + InTemp(entry.name) + "\")");
      EXPECT_FALSE(fake::Exists(InTemp(entry.name) + "\\Default\\Preferences"));
    }
  }
  EXPECT_THAT(fake::CallsOf({"RemoveTree"}),
              UnorderedElementsAreArray(removals));
  // The link points at this file's folder: neither the link nor what lies behind it may be
  // touched.
  EXPECT_TRUE(fake::Exists("C:\\Elsewhere\\keep.txt"));
  // No 912 here: the launcher's own profile is ruled out without asking about its process.
  // Rejected names, the file and the link cause no open either. An id that overflowed would show
  // up as a duplicate: 4294967296 wraps to 0 in 32 bits, and 2^64 + 100 wraps to 100 in 64 bits,
  // which would get a live-looking name swept.
  EXPECT_THAT(fake::CallsOf({"OpenProcess"}),
              UnorderedElementsAreArray(
                  {"OpenProcess(0x1000, FALSE, 0)",
                   "OpenProcess(0x1000, FALSE, 100)",
                   "OpenProcess(0x1000, FALSE, 104)",
                   "OpenProcess(0x1000, FALSE, 108)",
                   "OpenProcess(0x1000, FALSE, 112)",
                   "OpenProcess(0x1000, FALSE, 116)",
                   "OpenProcess(0x1000, FALSE, 4294967292)"}));
  // The file system filters by name; the search ends before any removal.
  const std::vector<std::string> names = fake::CallNames();
  // Stops the test here, because front() on an empty list is undefined.
  ASSERT_FALSE(names.empty());
  // The pattern still lets through names such as qrv-installer-ui-12x, so the sweep has to check
  // the part after the prefix itself.
  EXPECT_EQ(fake::Calls().front(),
            "FindFirstFileExW(\"C:\\Temp\\qrv-installer-ui-*\", basic, "
            "directories, null, flags=0x2)");
  const auto closed = std::find(names.begin(), names.end(), "FindClose");
  const auto first_open = std::find(names.begin(), names.end(), "OpenProcess");
  // If FindClose was never called, closed is the end of the list and the comparison fails too.
  EXPECT_LT(closed - names.begin(), first_open - names.begin());
}

TEST_F(SweepStaleProfilesTest, AProfileStillHeldIsRemovedAsFarAsItGoes) {
  const std::string stale = InTemp("qrv-installer-ui-100");
  fake::AddDirectory(stale);
  fake::AddFile(stale + "\\lockfile");
  fake::AddFile(stale + "\\Default\\Preferences");
  // Only the lock file is held, so the rest of the tree can still go.
  fake::HoldOpen(stale + "\\lockfile");
  SweepStaleProfiles(fake::Wide(kOwn), go_on_);
  fake::EndRun();
  EXPECT_TRUE(fake::Exists(stale + "\\lockfile"));
  EXPECT_FALSE(fake::Exists(stale + "\\Default\\Preferences"));
  // One try: the next launcher's sweep takes the rest.
  EXPECT_THAT(fake::CallsOf({"RemoveTree", "Sleep"}),
              ElementsAre("RemoveTree(\"" + stale + "\")"));
}

// Told to stop, it leaves the rest to the next launcher at once.
TEST_F(SweepStaleProfilesTest, StopsAtTheNextProfileOnceTold) {
  fake::AddDirectory(InTemp("qrv-installer-ui-5"));
  fake::AddDirectory(InTemp("qrv-installer-ui-6"));
  // Set before the call, so not even the first profile is taken.
  go_on_.store(true);
  SweepStaleProfiles(fake::Wide(kOwn), go_on_);
  EXPECT_THAT(fake::CallsOf({"RemoveTree"}), ::testing::IsEmpty());
  EXPECT_TRUE(fake::Exists(InTemp("qrv-installer-ui-5")));
}

TEST_F(SweepStaleProfilesTest, NothingIsSweptWithoutAFolderOfItsOwn) {
  // Would be a candidate if a path without a folder part led to a search of the current directory.
  fake::AddDirectory("qrv-installer-ui-100");
  // The first has a name but no folder, the second a folder but no name. Either must end the sweep
  // before its first call, the search included.
  for (const char* profile : {"qrv-installer-ui-912", "C:\\"}) {
    SCOPED_TRACE(profile);
    fake::ClearLog();
    SweepStaleProfiles(fake::Wide(profile), go_on_);
    EXPECT_THAT(fake::Calls(), IsEmpty());
  }
  EXPECT_TRUE(fake::Exists("qrv-installer-ui-100"));
}

TEST_F(SweepStaleProfilesTest, AnEmptyOrMissingFolderIsQuietlyLeft) {
  for (const char* profile :
       {"C:\\Temp\\qrv-installer-ui-912", "D:\\Gone\\qrv-installer-ui-912"}) {
    SCOPED_TRACE(profile);
    // The fake starts afresh for each path, so the log of one round cannot reach the next.
    fake::Reset();
    fake::AddDirectory("C:\\Temp");
    SweepStaleProfiles(fake::Wide(profile), go_on_);
    fake::EndRun();
    // No FindClose is expected: a search that finds nothing gives no handle to close.
    EXPECT_THAT(fake::CallNames(), ElementsAre("FindFirstFileExW"));
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

}  // namespace
