// A test fixture with clean device tables in a temporary folder, which checks on the way out
// that every event a test created was closed (whatever it left queued is drained first).
#pragma once

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

namespace testing_support {

class TablesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever an earlier test left queued is closed first, so its events are not counted here.
    DrainQueues();
    ResetTables(dir_.path());
    events_before_ = plat::EventsOpen();
  }
  void TearDown() override {
    DrainQueues();
    EXPECT_EQ(plat::EventsOpen(), events_before_) << "events leaked";
  }

  TempDir dir_;
  int events_before_ = 0;
};

}  // namespace testing_support
