/*
 * Runs RemoveProfile against a fake file system and compares the logged calls with the full
 * expected sequence of Sleep and RemoveTree. Each test takes a folder's identity with
 * ReadEntryIdentity, then clears the log, so that what is compared comes from RemoveProfile alone.
 * A held file leads to further pauses and tries until the budget is spent, while a folder of
 * another identity is left after one try.
 */
#include "window/remove_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake/fake_test.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const char kProfile[] = "C:\\Temp\\qrv-installer-ui-912";
const char kLock[] = "C:\\Temp\\qrv-installer-ui-912\\lockfile";
const char kPreferences[] = "C:\\Temp\\qrv-installer-ui-912\\Default\\Preferences";
// Equals the held_until of the rows where nothing is held, so it means something only together
// with held.
constexpr DWORD kForGood = 0;

using RemoveProfileTest = FakeTest;

TEST_F(RemoveProfileTest, TriesAgainWithGrowingPausesWithinTheBudget) {
  const struct {
    const char* name;
    bool held;
    DWORD held_until;  // slept ms; kForGood: never let go
    std::vector<DWORD> pauses;
    bool gone;
  } cases[] = {
      {"nothing held: one removal, no retry", false, 0, {400}, true},
      {"no profile there at all", false, 0, {400}, true},
      {"let go just after the first removal", true, 450, {400, 100}, true},
      {"let go about 2 s after the backend", true, 1900,
       {400, 100, 200, 400, 800}, true},
      {"let go once the budget is spent", true, 5400,
       {400, 100, 200, 400, 800, 1000, 1000, 1000, 500}, true},
      {"held for good: gives up", true, kForGood,
       {400, 100, 200, 400, 800, 1000, 1000, 1000, 500}, false},
  };
  // Each try follows its pause. Let go at 450: the try at 400 fails, the one at 400 + 100 = 500
  // succeeds. Held for good: the retry pauses make 100 + 200 + 400 + 800 + 3 * 1000 + 500 = 5000,
  // the last one short because the budget ends there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    if (std::string(c.name) != "no profile there at all") {
      fake::AddDirectory(kProfile);
      fake::AddFile(kLock);
      fake::AddFile(kPreferences);
    }
    if (c.held && c.held_until == kForGood) fake::HoldOpen(kLock);
    if (c.held && c.held_until != kForGood) fake::HoldOpenUntil(kLock, c.held_until);

    EntryIdentity identity;
    DWORD error = 0;
    fake::AddDirectory("C:\\Temp\\made-here");
    // An identity can be read only from a folder that exists, so the case without a profile
    // borrows another folder's.
    ASSERT_TRUE(ReadEntryIdentity(fake::Wide(c.name == std::string("no profile there at all")
                                                 ? "C:\\Temp\\made-here"
                                                 : kProfile),
                                  &identity, &error));
    fake::ClearLog();
    RemoveProfile(fake::Wide(kProfile), identity);

    std::vector<std::string> expected;
    for (DWORD pause : c.pauses) {
      expected.push_back("Sleep(" + std::to_string(pause) + ")");
      expected.push_back("RemoveTree(\"" + std::string(kProfile) + "\", this folder)");
    }
    EXPECT_THAT(fake::Calls(), ElementsAreArray(expected));
    EXPECT_LE(fake::SleptMs(), kProfileRemovalDelayMs + kProfileRetryBudgetMs);
    EXPECT_EQ(fake::Exists(kProfile), !c.gone);
    // Whatever is not held goes at the first try.
    EXPECT_FALSE(fake::Exists(kPreferences));
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

// Another folder in the profile's place, or a name that can never go, is
// left at the first try: waiting would change nothing.
TEST_F(RemoveProfileTest, WhatIsNotOursStaysWithoutATryMore) {
  fake::AddDirectory(kProfile);
  fake::AddFile(kPreferences);
  EntryIdentity identity;
  DWORD error = 0;
  fake::AddDirectory("C:\\Temp\\ours-before");
  // The identity is that of a different folder, so kProfile matches by name but not by identity.
  ASSERT_TRUE(ReadEntryIdentity(fake::Wide("C:\\Temp\\ours-before"), &identity, &error));
  fake::ClearLog();

  RemoveProfile(fake::Wide(kProfile), identity);

  EXPECT_THAT(fake::Calls(),
              ElementsAreArray(std::vector<std::string>{
                  "Sleep(400)", "RemoveTree(\"" + std::string(kProfile) + "\", this folder)"}));
  EXPECT_TRUE(fake::Exists(kPreferences));
  EXPECT_THAT(fake::Problems(), IsEmpty());
}

}  // namespace
