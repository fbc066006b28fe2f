// A fresh simulated device for each test, and a cost model whose figures are all different, so
// that a call charged with the wrong figure shows.
#pragma once

#include <gtest/gtest.h>

#include "sim/device.h"

namespace sim_test {

inline sim::CostModel distinct_costs() {
  sim::CostModel c;
  c.loop_overhead_us = 1009;
  c.process_us = 41;
  c.clock_read_us = 3;
  c.pin_access_us = 5;
  c.analog_read_us = 7;
  c.net_call_us = 11;
  c.console_call_us = 13;
  c.console_char_us = 17;
  c.signal_query_us = 19;
  return c;
}

class FreshDevice : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_device(profile_); }
  void TearDown() override { sim::reset_device(); }

  // Resets the device again with `p`.
  void reset_with(const sim::DeviceProfile& p) {
    profile_ = p;
    sim::reset_device(profile_);
  }
  static sim::SimDevice& dev() { return sim::device(); }
  static sim::TimeUs now() { return sim::device().clock().now(); }

  sim::DeviceProfile profile_;
};

}  // namespace sim_test
