/*
 * Checks how a device record is gathered from a folder of canned kernel files and which advice is
 * derived from it. CannedTree supplies the files, CannedProbe answers for the running system, and
 * DeviceCapabilityDetector::detectWith turns the two into a DeviceCapabilities record whose fields
 * the tests compare. The cases centre on sources that are missing, damaged or huge, where one bad
 * source must cost only its own field. A few tests ask the shared detector about the real machine
 * instead; they compare records with each other or check values that hold on any desktop.
 */
#include "device/device_capabilities.h"
#include "device/device_probe.h"
#include "local_inference/inference_environment.h"
#include "model_library/model_device.h"

#include "canned_tree.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace corvelle::app;

namespace {

// The canned tree with the answers the running system would give.
class CannedProbe : public DeviceProbe {
 public:
  using DeviceProbe::DeviceProbe;
  // Empty by default: the system gives no memory figure, so a test sees the file's value or the
  // fallback unless it sets this.
  std::optional<qint64> physicalBytes;
  // Also the bound for the list of performance cores: more CPUs listed than this number make the
  // list void.
  std::optional<qint64> processors = 8;
  QString arch = QStringLiteral("x86_64");
  bool vulkan = false;

  // The overrides read the public fields when called, so a test may change a field after building
  // the probe, as long as it does so before detectWith.
  std::optional<qint64> sysconfPhysicalBytes() const override { return physicalBytes; }
  std::optional<qint64> sysconfProcessors() const override { return processors; }
  QString cpuArchitecture() const override { return arch; }
  QString kernelVersion() const override { return QStringLiteral("6.8.0"); }
  bool engineHasVulkan() const override { return vulkan; }
};

// A performance count of 0 stands for not known, and the thread advice then goes by cpuCores.
DeviceCapabilities withMemoryAndCores(qint64 memoryMB, qint64 cores, qint64 performance = 0) {
  DeviceCapabilities c;
  c.totalMemoryMB = memoryMB;
  c.cpuCores = cores;
  c.performanceCores = performance;
  return c;
}

}  // namespace

TEST(DeviceCapabilities, DerivedRulesFollowMemoryCoresAndAcceleration) {
  // The rows sit on both sides of each limit. Context: 64000 MB gives 16384 and 63999 gives 8192;
  // 16000 against 15999 and 8000 against 7999 are the next steps. Threads: 8 cores give 6, 3 cores
  // are raised to 4, 20 are held at 12, but 16 performance cores are taken as they are. A local
  // model needs both memory and cores: 16000 MB with 3 cores fails, and so does 2999 MB with 8.
  struct Case {
    qint64 memoryMB, cores, performance, context, threads;
    bool canRun;
  } cases[] = {
      {64000, 8, 0, 16384, 6, true},  {63999, 8, 0, 8192, 6, true},  {32000, 4, 0, 8192, 4, true},
      {31999, 20, 0, 8192, 12, true}, {16000, 3, 0, 8192, 4, false}, {15999, 8, 16, 4096, 16, true},
      {8000, 8, 0, 4096, 6, true},    {7999, 8, 0, 2048, 6, true},   {2999, 8, 0, 2048, 6, false},
      {3000, 4, 0, 2048, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.memoryMB << " MB, " << c.cores << " cores, " << c.performance << " P");
    const DeviceCapabilities d = withMemoryAndCores(c.memoryMB, c.cores, c.performance);
    EXPECT_EQ(d.getRecommendedContextSize(), c.context);
    EXPECT_EQ(d.getRecommendedThreads(), c.threads);
    EXPECT_EQ(d.canRunLocalLLM(), c.canRun);
  }
  // The names are matched by case: Vulkan gets 99 layers, vulkan none.
  const std::pair<const char*, qint64> kinds[] = {
      {"Metal", 99}, {"OpenCL", 99}, {"Vulkan", 99}, {"vulkan", 0}, {"CPU", 0}};
  for (const auto& [kind, layers] : kinds) {
    DeviceCapabilities d;
    d.gpuAcceleration = QString::fromLatin1(kind);
    EXPECT_EQ(d.getGpuLayersForModel(QStringLiteral("any")), layers) << kind;
  }
  // The inference core's profile answers by the same rules.
  const DeviceProfile p{16000, 11200, 20, 0, QStringLiteral("Vulkan")};
  // The same figures as in the table: 16000 MB lead to 8192 and 20 cores to 12 threads.
  EXPECT_EQ(p.recommendedContextSize(), 8192);
  EXPECT_EQ(p.recommendedThreads(), 12);
  EXPECT_EQ(p.gpuLayersForModel(QString()), 99);
}

TEST(DeviceCapabilities, FallbackRecordIsAModestDesktopNotAPhone) {
  const DeviceCapabilities f = DeviceCapabilities::fallback();
  // Model scoring counts any API level above 0 as a phone.
  EXPECT_EQ(f.androidSdkVersion, 0);
  const nlohmann::ordered_json j = f.toJson();
  // ordered_json writes keys in the order of insertion, so this string fixes the order and the
  // full set of keys as well as the values.
  const char* expected =
      "{\"totalMemoryMB\":4000,\"availableMemoryMB\":2400,\"cpuCores\":4,\"performanceCores\":0,"
      "\"deviceModel\":\"Unknown\",\"androidSdkVersion\":0,\"isHighEndDevice\":false,\"isMidRangeDevice\":true,"
      "\"isLowEndDevice\":false,\"recommendedContextSize\":2048,\"recommendedThreads\":4,"
      "\"recommendedGpuLayers\":0,\"recommendedModelSize\":\"medium\",\"canRunLocalLLM\":true,"
      "\"performanceTier\":\"Mid-Range (Good for small-medium models)\",\"gpuName\":\"Unknown\","
      "\"gpuAcceleration\":\"CPU\",\"osVersion\":\"\",\"architecture\":\"\",\"storageFreeMB\":0,"
      "\"isUnifiedMemory\":false,\"gpuCores\":0,\"vramMB\":0}";
  EXPECT_EQ(j.dump(), expected);
  // The machine's own record and what model scoring reads from it.
  EXPECT_EQ(DeviceCapabilityDetector::instance().detect().androidSdkVersion, 0);
  EXPECT_EQ(currentModelDevice().androidSdkVersion, 0);
}

// The first call has nothing in its favour; the others change one thing each. One megabyte more,
// an ARM architecture or a MacBook Pro name is enough by itself, the last two even with 2000 MB.
TEST(DeviceCapabilities, HighEndFromArchitectureModelNameOrMemory) {
  EXPECT_FALSE(DeviceCapabilities::isHighEnd(QStringLiteral("x86_64"), QStringLiteral("ThinkPad X1"), 7999));
  EXPECT_TRUE(DeviceCapabilities::isHighEnd(QStringLiteral("x86_64"), QStringLiteral("ThinkPad X1"), 8000));
  EXPECT_TRUE(DeviceCapabilities::isHighEnd(QStringLiteral("arm64"), QStringLiteral("Unknown"), 2000));
  EXPECT_TRUE(DeviceCapabilities::isHighEnd(QStringLiteral("x86_64"), QStringLiteral("MacBookPro16,1"), 2000));
}

TEST(DeviceProbe, ReadsAFullCannedTree) {
  CannedTree tree;
  // 32768000 kB divided by 1024 gives the 32000 MB expected below.
  tree.write("proc/meminfo", "MemTotal:       32768000 kB\nMemFree:         1000 kB\n");
  tree.write("sys/devices/cpu_core/cpus", "0-7,10\n");
  // Two threads per performance core on 0-7; CPU 10 has no topology and counts alone.
  for (int cpu = 0; cpu < 8; ++cpu) {
    const QString topology = QStringLiteral("sys/devices/system/cpu/cpu%1/topology/").arg(cpu);
    tree.write(topology + QStringLiteral("physical_package_id"), "0\n");
    // Integer division pairs the CPUs: 0 and 1 get core 0, 2 and 3 get core 4, up to core 12. The
    // gaps in the numbers mean that cores have to be counted as distinct IDs, not read off the
    // highest one.
    tree.write(topology + QStringLiteral("core_id"), QByteArray::number(cpu / 2 * 4) + "\n");
  }
  tree.write("sys/class/dmi/id/product_name", "ThinkStation P3\n");
  // A bridge first, then the display controller.
  tree.write("sys/bus/pci/devices/0000:00:00.0/class", "0x060000\n");
  // This vendor must not name the GPU, since its class is not a display class.
  tree.write("sys/bus/pci/devices/0000:00:00.0/vendor", "0x8086\n");
  tree.write("sys/bus/pci/devices/0000:01:00.0/class", "0x030000\n");
  tree.write("sys/bus/pci/devices/0000:01:00.0/vendor", "0x1002\n");
  tree.write("sys/bus/pci/devices/0000:01:00.0/device", "0x744c\n");
  // 25753026560 bytes divided by 1048576 are 24560 MB.
  tree.write("sys/class/drm/card0/device/mem_info_vram_total", "25753026560\n");
  CannedProbe probe(tree.root());
  // Has to cover the nine CPUs in the list above, or the performance count would drop to 0.
  probe.processors = 16;
  probe.vulkan = true;

  const DeviceCapabilities c = DeviceCapabilityDetector::detectWith(probe);
  EXPECT_EQ(c.totalMemoryMB, 32000);
  // The tree has no line for available memory. The value is 70% of the total, 32000 × 0.7, and
  // MemFree plays no part in it.
  EXPECT_EQ(c.availableMemoryMB, 22400);
  EXPECT_EQ(c.cpuCores, 16);
  // Four shared cores from CPUs 0-7 plus CPU 10.
  EXPECT_EQ(c.performanceCores, 5);
  // The known performance cores decide, not the 16 processors.
  EXPECT_EQ(c.getRecommendedThreads(), 5);
  EXPECT_EQ(c.deviceModel, QStringLiteral("ThinkStation P3"));
  EXPECT_EQ(c.gpuName, QStringLiteral("AMD GPU 1002:744c"));
  EXPECT_EQ(c.vramMB, 24560);
  EXPECT_EQ(c.gpuAcceleration, QStringLiteral("Vulkan"));
  EXPECT_EQ(c.getGpuLayersForModel(), 99);
  EXPECT_EQ(c.osVersion, QStringLiteral("Linux 6.8.0"));
  EXPECT_EQ(c.architecture, QStringLiteral("x86_64"));
  EXPECT_FALSE(c.isUnifiedMemory);
  EXPECT_TRUE(c.isHighEndDevice);
  EXPECT_FALSE(c.isMidRangeDevice);
  EXPECT_GT(c.storageFreeMB, 0);  // the temporary folder's real volume
}

TEST(DeviceProbe, EachMissingOrDamagedSourceFallsBackAlone) {
  CannedTree tree;
  // A line is taken only as a positive number with its kB unit and within bounds; otherwise the
  // system's figure is used, and 4000 if there is none. The number of 17 digits still fits 64 bits
  // but is too large to be a memory size, while the one of 24 digits does not even fit. In the
  // last row both sources are good and the file wins: 2097152 / 1024 = 2048.
  struct Case {
    const char* name;
    QByteArray meminfo;  // empty: no file
    std::optional<qint64> sysconfBytes;
    qint64 memoryMB;
  } memory[] = {
      {"no meminfo, no sysconf", {}, std::nullopt, 4000},
      {"no meminfo, sysconf", {}, qint64(8) << 30, 8192},
      {"words", "MemTotal: lots kB\n", std::nullopt, 4000},
      {"no unit", "MemTotal: 1048576\n", qint64(2) << 30, 2048},
      {"negative", "MemTotal: -5 kB\n", std::nullopt, 4000},
      {"beyond a pebibyte", "MemTotal: 99999999999999999 kB\n", std::nullopt, 4000},
      {"overflow", "MemTotal: 999999999999999999999999 kB\n", std::nullopt, 4000},
      {"binary", QByteArray("\0\xff\x01MemTotal", 11), std::nullopt, 4000},
      {"good", "MemTotal: 2097152 kB\n", qint64(8) << 30, 2048},
  };
  for (const Case& c : memory) {
    SCOPED_TRACE(c.name);
    CannedTree t;
    // A tree of its own for each case, so that no file is left over from the one before.
    if (!c.meminfo.isEmpty()) t.write("proc/meminfo", c.meminfo);
    CannedProbe probe(t.root());
    probe.physicalBytes = c.sysconfBytes;
    EXPECT_EQ(DeviceCapabilityDetector::detectWith(probe).totalMemoryMB, c.memoryMB);
  }

  // An empty tree: every field takes its fallback, nothing throws.
  CannedProbe bare(tree.root());
  // Without a processor count the core count falls back to 4.
  bare.processors = std::nullopt;
  bare.arch = QStringLiteral("arm64");
  const DeviceCapabilities c = DeviceCapabilityDetector::detectWith(bare);
  EXPECT_EQ(c.cpuCores, 4);
  EXPECT_EQ(c.performanceCores, 0);
  EXPECT_EQ(c.deviceModel, QStringLiteral("Unknown"));
  EXPECT_EQ(c.gpuName, QStringLiteral("Unknown"));
  EXPECT_EQ(c.gpuAcceleration, QStringLiteral("CPU"));
  EXPECT_EQ(c.vramMB, 0);
  EXPECT_EQ(c.architecture, QStringLiteral("ARM64"));
  // Follows from the ARM architecture, as no file says anything about memory here.
  EXPECT_TRUE(c.isUnifiedMemory);
  EXPECT_EQ(c.androidSdkVersion, 0);

  // Without topology files each listed CPU counts as one core, so 0-3 gives 4. A range that is
  // reversed, not numeric or far too long voids the whole list.
  struct Cpus {
    QByteArray list;
    qint64 performance;
  } cpus[] = {{"0-3", 4}, {"0-99999", 0}, {"3-1", 0}, {"a-b", 0}, {"", 0}, {"0-15", 0} /* more than online */};
  for (const Cpus& l : cpus) {
    CannedTree t;
    t.write("sys/devices/cpu_core/cpus", l.list);
    CannedProbe probe(t.root());
    EXPECT_EQ(DeviceCapabilityDetector::detectWith(probe).performanceCores, l.performance) << l.list.constData();
  }
}

TEST(DeviceProbe, GpuFromPciDisplayClassElseDrmDriver) {
  // Without a device file the name ends after the vendor, and a vendor not known by name shows its
  // number. A damaged ID is dropped instead of being displayed. In the ARM case the entry
  // card0-HDMI-A-1 is a connector and must be passed over, or its driver hdmi would be reported.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, QByteArray>> files;
    const char* gpu;
  } cases[] = {
      {"no display class",
       {{"sys/bus/pci/devices/0000:00:02.0/class", "0x020000"}, {"sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086"}},
       "Unknown"},
      {"unknown vendor",
       {{"sys/bus/pci/devices/0000:00:02.0/class", "0x038000"}, {"sys/bus/pci/devices/0000:00:02.0/vendor", "0xabcd"}},
       "GPU abcd"},
      {"damaged vendor",
       {{"sys/bus/pci/devices/0000:00:02.0/class", "0x030000"},
        {"sys/bus/pci/devices/0000:00:02.0/vendor", "0x10de; rm -rf"}},
       "Unknown"},
      {"drm card of an ARM board",
       {{"sys/class/drm/card0-HDMI-A-1/device/uevent", "DRIVER=hdmi\n"},
        {"sys/class/drm/card0/device/uevent", "OF_NAME=gpu\nDRIVER=panfrost\n"}},
       "panfrost"},
      {"pci before drm",
       {{"sys/bus/pci/devices/0000:00:02.0/class", "0x030000"},
        {"sys/bus/pci/devices/0000:00:02.0/vendor", "0x10de"},
        {"sys/class/drm/card0/device/uevent", "DRIVER=nvidia\n"}},
       "NVIDIA GPU 10de"},
  };
  for (const Case& c : cases) {
    CannedTree t;
    for (const auto& [path, content] : c.files) t.write(QString::fromLatin1(path), content);
    CannedProbe probe(t.root());
    EXPECT_EQ(DeviceCapabilityDetector::detectWith(probe).gpuName, QString::fromLatin1(c.gpu)) << c.name;
  }
}

TEST(DeviceProbe, DmiPlaceholdersAndLongNamesAreNotTakenAsTheModel) {
  // A null model means that only the length is checked. The binary name needs its explicit size of
  // 18 because of the zero byte, and its literal is split so that the digit 1 is not read as part
  // of the escape \xfe. Each run of unwanted characters turns into one space.
  struct Case {
    QByteArray product;
    const char* model;
  } cases[] = {{"To Be Filled By O.E.M.\n", "Unknown"},
               {"   \n", "Unknown"},
               {"MacBookPro11,1\n", "MacBookPro11,1"},
               {QByteArray(5000, 'x'), nullptr},
               // Binary junk: controls, escapes and a direction override never reach the screen.
               {QByteArray("Box\0\x01\x1b[31m\xe2\x80\xaeZ\xff\xfe"
                           "1\n",
                           18),
                "Box [31m Z 1"}};
  for (const Case& c : cases) {
    CannedTree t;
    t.write("sys/class/dmi/id/product_name", c.product);
    CannedProbe probe(t.root());
    const DeviceCapabilities d = DeviceCapabilityDetector::detectWith(probe);
    if (c.model)
      EXPECT_EQ(d.deviceModel, QString::fromUtf8(c.model));
    else
      EXPECT_EQ(d.deviceModel.size(), 128);
  }
}

TEST(DeviceProbe, AHugeTreeIsReadOnlyUpToItsCaps) {
  CannedTree t;
  // 10 MB of meminfo with the total past the read cap: the system's own figure stands.
  QByteArray meminfo;
  while (meminfo.size() < 10 * 1024 * 1024) meminfo += "Junk:           12345 kB\n";
  // Were this line reached, the total would be 1 MB and not the 8192 of the system's figure.
  meminfo += "MemTotal: 1024 kB\n";
  t.write("proc/meminfo", meminfo);
  // 10,000 PCI functions; only the first of the listing are looked at, in name order.
  for (int i = 0; i < 10000; ++i) {
    // Padding to five digits makes the order of names equal to the order of numbers, so the only
    // display controller, 9999, is last.
    const QString dir = QStringLiteral("sys/bus/pci/devices/0000:%1.0/").arg(i, 5, 10, QLatin1Char('0'));
    t.write(dir + QStringLiteral("class"), i == 9999 ? "0x030000" : "0x020000");
    t.write(dir + QStringLiteral("vendor"), "0x10de");
  }
  CannedProbe probe(t.root());
  probe.physicalBytes = qint64(8) << 30;
  const DeviceCapabilities d = DeviceCapabilityDetector::detectWith(probe);
  EXPECT_EQ(d.totalMemoryMB, 8192);
  // The display controller at the end of the listing was not reached.
  EXPECT_EQ(d.gpuName, QStringLiteral("Unknown"));
}

TEST(DeviceCapabilityDetector, DetectsOnceAndKeepsTheFallbackAfterAFailure) {
  int probes = 0;
  // The return type is written out because a body that only throws would be deduced as void.
  DeviceCapabilityDetector failing([&probes]() -> std::unique_ptr<DeviceProbe> {
    ++probes;
    throw std::runtime_error("no device information");
  });
  EXPECT_EQ(failing.detect().toJson(), DeviceCapabilities::fallback().toJson());
  EXPECT_EQ(failing.detect().toJson(), DeviceCapabilities::fallback().toJson());
  // One probe for two calls: a failure is remembered as well, and not tried again.
  EXPECT_EQ(probes, 1);

  CannedTree tree;
  tree.write("proc/meminfo", "MemTotal: 16384000 kB\n");
  // The function runs on the first detect(), not here, so tree and probes have to outlive that
  // call.
  DeviceCapabilityDetector ok([&tree, &probes] {
    ++probes;
    return std::make_unique<CannedProbe>(tree.root());
  });
  const DeviceCapabilities* first = &ok.detect();
  EXPECT_EQ(first->totalMemoryMB, 16000);
  // The same address: detect() hands out a reference to the record it keeps, not a new one for
  // each call.
  EXPECT_EQ(&ok.detect(), first);
  // The counter is shared with the failing detector above, which left it at 1.
  EXPECT_EQ(probes, 2);
}

TEST(DeviceCapabilityDetector, IsTheInferenceCoresDefaultProfile) {
  // The environment is one object for the process, so it is reset before its default is read.
  InferenceEnvironment::instance().reset();
  // This is the real machine, so the test can compare the two records but cannot expect fixed
  // numbers.
  const DeviceCapabilities& c = DeviceCapabilityDetector::instance().detect();
  const DeviceProfile p = InferenceEnvironment::instance().deviceProfile();
  EXPECT_EQ(p.totalMemoryMB, c.totalMemoryMB);
  EXPECT_EQ(p.cpuCores, c.cpuCores);
  EXPECT_EQ(p.performanceCores, c.performanceCores);
  // The bundled engine has no Vulkan back end.
  EXPECT_EQ(p.gpuAcceleration, QStringLiteral("CPU"));
  EXPECT_EQ(currentModelDevice().totalMemoryMB, c.totalMemoryMB);
}
