// Real files for the tests: a fresh folder under the system's temporary
// folder for each test, and small helpers to lay out entries in it.
#ifndef QRV_TESTS_WINE_SCRATCH_FOLDER_H
#define QRV_TESTS_WINE_SCRATCH_FOLDER_H

#include <gtest/gtest.h>

#include <string>

#include "platform/wide_text.h"

class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // `relative` under the scratch folder.
  WideString At(const WideString& relative) const;

  void MakeFile(const WideString& relative, const std::string& content = "x",
                bool read_only = false);
  void MakeFolder(const WideString& relative, bool read_only = false);
  // Whether the entry itself is there, links not followed.
  bool Present(const WideString& relative) const;

  WideString root_;
};

// The folder this test program was started from, without a last "\".
WideString ProgramFolder();

// `text` as UTF-8, for readable failure messages.
std::string Narrow(const WideString& text);

#endif  // QRV_TESTS_WINE_SCRATCH_FOLDER_H
