// Work beside a transaction: in order, waited for, its lines in place.

#include "util/side_lane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/log.h"

namespace qv {
namespace {

TEST(SideLaneTest, TasksRunInOrderAndWaitSeesThemAllDone) {
  SideLane lane;
  std::vector<int> ran;  // touched by the lane's thread only until Wait returns
  for (int i = 0; i < 20; ++i) {
    lane.Run([&ran, i] {
      if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ran.push_back(i);
    });
  }
  lane.Wait();
  ASSERT_EQ(ran.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ran[i], i);
}

TEST(SideLaneTest, ATasksLinesTakeThePlaceWhereItWasQueued) {
  test::CaptureLog log;
  for (bool on_lane : {true, false}) {
    SideLane lane;
    Printf("a\n");
    RunBeside(on_lane ? &lane : nullptr, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Printf("b\n");
    });
    Printf("c\n");
    lane.Wait();
  }
  EXPECT_EQ(log.Out(), "a\nb\nc\na\nb\nc\n");
}

}  // namespace
}  // namespace qv
