/*
 * Checks that safe mode derives a more cautious inference configuration without touching the one
 * it was given, and that its preference starts off and is kept once set.
 */
#include "local_inference/safe_mode.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::TempHome;

TEST(SafeMode, CapsThreadsAndTurnsOffAccelerationOnACopy) {
  // The cap is half the cores, rounded up and at least one, and a smaller request stays: 7 cores
  // allow 4 of 8 threads, 0 cores still allow 1, 10 cores leave 2 alone.
  struct Case {
    int cores;
    qint64 threads;
    qint64 expected;
  } cases[] = {{10, 8, 5}, {1, 4, 1}, {10, 2, 2}, {0, 4, 1}, {7, 8, 4}};
  for (const auto& c : cases) {
    InferenceConfig config;
    config.threads = c.threads;
    config.gpuLayers = 99;
    config.kvCacheCompression = "tq4";
    config.temperature = 0.3;
    const InferenceConfig safe = SafeMode::apply(config, c.cores);
    EXPECT_EQ(safe.threads, c.expected) << c.cores << " cores";
    EXPECT_EQ(safe.gpuLayers, 0);
    EXPECT_EQ(safe.kvCacheCompression, "off");
    EXPECT_EQ(safe.temperature, 0.3);
    EXPECT_EQ(config.gpuLayers, 99) << "the given configuration is not changed";
  }
}

TEST(SafeMode, PreferenceDefaultsToOff) {
  TempHome home;
  corvelle::platform::Preferences::setPrefix("ollama.");
  EXPECT_FALSE(SafeMode::isEnabled());
  SafeMode::setEnabled(true);
  corvelle::platform::Preferences::resetForTesting();
  EXPECT_TRUE(SafeMode::isEnabled());
}
