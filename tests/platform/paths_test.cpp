/*
 * Runs ParentPath and JoinPath over tables of path text. Each case is turned from UTF-8 to wide
 * text, passed through the function and turned back for comparison, so the expected values read as
 * plain strings. No entry is made in the fake world, which lends only the conversions.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "tests/fake/fake_world.h"

namespace {

using fake::Utf8;
using fake::Wide;

// A root is its own parent, so a climb through parents has to stop when the result repeats. Dots
// stay as written: "Setup\.\..\launcher.exe" only loses its last name.
TEST(ParentPath, FollowsThePathGrammar) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"C:\\Setup\\launcher.exe", "C:\\Setup"},
      {"C:\\launcher.exe", "C:\\"},
      {"C:\\Setup\\\\launcher.exe", "C:\\Setup"},
      {"C:/Setup/launcher.exe", "C:/Setup"},
      {"\\\\server\\share\\launcher.exe", "\\\\server\\share"},
      {"\\\\server\\share\\dir\\launcher.exe", "\\\\server\\share\\dir"},
      {"\\\\?\\C:\\Setup\\launcher.exe", "\\\\?\\C:\\Setup"},
      {"\\\\?\\C:\\launcher.exe", "\\\\?\\C:\\"},
      {"\\\\?\\UNC\\server\\share\\launcher.exe", "\\\\?\\UNC\\server\\share"},
      {"C:launcher.exe", "C:"},
      {"C:\\", "C:\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\?\\", "\\\\?\\"},
      {"launcher.exe", ""},
      {"", ""},
      {"Setup\\launcher.exe", "Setup"},
      {"\\launcher.exe", "\\"},
      {"C:\\Setup\\.\\..\\launcher.exe", "C:\\Setup\\.\\.."},
      {"C:\\Sétup 测试\\launcher.exe", "C:\\Sétup 测试"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8(ParentPath(Wide(c.path))), c.parent) << c.path;
  }
}

// "C:" gets no backslash: "C:installer" is relative to the drive's current directory, while
// "C:\installer" would be in its root.
TEST(JoinPath, PutsOneBackslashUnlessOneIsThere) {
  const struct {
    const char* directory;
    const char* joined;
  } cases[] = {
      {"C:\\Setup", "C:\\Setup\\installer"},
      {"C:\\", "C:\\installer"},
      {"C:", "C:installer"},
      {"C:/Setup/", "C:/Setup/installer"},
      {"\\\\server\\share", "\\\\server\\share\\installer"},
      {"", "installer"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\installer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8(JoinPath(Wide(c.directory), WIDE("installer"))), c.joined)
        << c.directory;
  }
}

}  // namespace
