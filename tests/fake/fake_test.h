// Fixture for tests on the fake: a fresh world for each test, and no misuse
// of handles allowed by the end of it.
#ifndef QRV_TESTS_FAKE_FAKE_TEST_H
#define QRV_TESTS_FAKE_FAKE_TEST_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake/fake_world.h"

class FakeTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  void TearDown() override {
    EXPECT_THAT(fake::Problems(), ::testing::IsEmpty());
  }
};

#endif  // QRV_TESTS_FAKE_FAKE_TEST_H
