/*
 * Checks the plain-text device report word for word against hand-written expectations. The first
 * two tests format a DeviceCapabilities record, either the fallback one or a fully filled one, and
 * compare the copyable text. The third adds an engine back end record and checks that
 * deviceReportText starts with that same device text. Nothing here probes the real machine, so
 * results depend on the records alone.
 */
#include "device/device_report.h"
#include "device/device_capabilities.h"

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

// Held as UTF-8 bytes, so the tests pass it through QString::fromUtf8 before it replaces %1 in the
// expected text.
const char* const kRule = "──────────────────";

DeviceCapabilities armWorkstation() {
  DeviceCapabilities c;
  // Main memory is printed at 1000 MB to the gigabyte: 65536 gives 65.54 and 45874 gives 45.87.
  c.totalMemoryMB = 65536;
  c.availableMemoryMB = 45874;
  c.cpuCores = 20;
  // The efficiency core count is derived, not stored: 20 cores less 8 performance cores gives the
  // 12E in the report.
  c.performanceCores = 8;
  c.deviceModel = QStringLiteral("ThinkStation P3");
  c.isHighEndDevice = true;
  c.isMidRangeDevice = false;
  c.gpuName = QStringLiteral("Mali-G610");
  c.gpuAcceleration = QStringLiteral("Vulkan");
  c.osVersion = QStringLiteral("Linux 6.8.0");
  c.architecture = QStringLiteral("ARM64");
  c.storageFreeMB = 123456;
  c.isUnifiedMemory = true;
  c.gpuCores = 10;
  return c;
}

}  // namespace

// An absent architecture leaves "4 cores, " with its trailing space, and the OS and storage lines
// are dropped instead of printed empty.
TEST(DeviceReport, FallbackRecordReadsAsAModestMachine) {
  const QString expected = QStringLiteral(
                               "Corvelle Device Info\n%1\n"
                               "CPU: 4 cores, \n"
                               "RAM: 4.00 GB (est. 2.40 GB available)\n"
                               "GPU: Unknown (CPU)\n"
                               "Device: Unknown\n"
                               "Tier: Mid-Range (Good for small-medium models)\n"
                               "LLM Ready: Yes (medium models, 2048 context)\n")
                               .arg(QString::fromUtf8(kRule));
  EXPECT_EQ(DeviceCapabilities::fallback().toCopyableText().toStdString(), expected.toStdString());
}

TEST(DeviceReport, FullRecordNamesCoresMemoryGraphicsSystemAndStorage) {
  const QString expected = QStringLiteral(
                               "Corvelle Device Info\n%1\n"
                               "CPU: 20 cores (8P + 12E), ARM64\n"
                               "RAM: 65.54 GB (est. 45.87 GB available) — Unified Memory\n"
                               "GPU: Mali-G610 (Vulkan, 10 cores, Shared (Unified Memory))\n"
                               "Device: ThinkStation P3\n"
                               "OS: Linux 6.8.0\n"
                               "Storage: 123.5 GB free\n"
                               "Tier: High-End (Optimal for all models)\n"
                               "LLM Ready: Yes (large models, 16384 context)\n")
                               .arg(QString::fromUtf8(kRule));
  EXPECT_EQ(armWorkstation().toCopyableText().toStdString(), expected.toStdString());

  // Dedicated video memory counts 1024 MB to the gigabyte and replaces the shared line; a
  // machine that cannot run a model says so.
  DeviceCapabilities discrete = armWorkstation();
  // 8192 / 1024 gives the 8.0 GB VRAM below. With gpuCores at 0 the core count disappears from the
  // GPU line.
  discrete.vramMB = 8192;
  discrete.gpuCores = 0;
  discrete.isUnifiedMemory = false;
  // 2999 MB is printed as 3.00 GB, yet the expected verdict is No. The copy keeps isHighEndDevice
  // true, and the line still says large models.
  discrete.totalMemoryMB = 2999;
  discrete.availableMemoryMB = 2099;
  const QString text = discrete.toCopyableText();
  EXPECT_TRUE(text.contains(QStringLiteral("GPU: Mali-G610 (Vulkan, 8.0 GB VRAM)\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("RAM: 3.00 GB (est. 2.10 GB available)\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("LLM Ready: No (large models, 2048 context)\n"))) << text.toStdString();
}

TEST(DeviceReport, EngineBackendsFollowTheRecordOnlyWhenKnown) {
  const DeviceCapabilities c = DeviceCapabilities::fallback();
  const QString base = c.toCopyableText();
  struct Case {
    const char* name;
    EngineBackendsReport backends;
    // Text expected after the device report, empty when no section may appear.
    QString appended;
  } cases[] = {
      {"nothing known", {}, QString()},
      {"an empty folder name counts as unknown", {{}, QString()}, QString()},
      {"a folder without back ends",
       {{}, QStringLiteral("/opt/corvelle/lib")},
       QStringLiteral("\nInference Backends:\n  Load Dir: /opt/corvelle/lib\n"
                      "  (none registered — native libs not discoverable)\n")},
      {"back ends without a folder",
       {{QStringLiteral("CPU variant: x86 AVX2"), QStringLiteral("CPU")}, std::nullopt},
       QStringLiteral("\nInference Backends:\n  - CPU variant: x86 AVX2\n  - CPU\n")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Comparing the whole string also proves that the device part stays unchanged in front of the
    // added section.
    EXPECT_EQ(deviceReportText(c, k.backends).toStdString(), (base + k.appended).toStdString());
  }
}
