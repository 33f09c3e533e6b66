#pragma once

#include "pulse_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace corvelle::test {

// Tests that record from the private PulseAudio's pipe microphone; skipped where the daemon
// cannot start.
class PulseRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    rig = PulseRig::shared(&why);
    if (!rig) GTEST_SKIP() << "no private PulseAudio for recording: " << why;
  }
  void TearDown() override {
    if (rig) rig->stopFeeding();
  }
  PulseRig* rig = nullptr;
};

}  // namespace corvelle::test
