/*
 * Answers questions about the machine's hardware by reading small text files under a root folder
 * and by asking the running system through a few virtual calls. The file-based queries go through
 * readFile or listFolder and then through strict parsers that turn damaged text into no value. A
 * query that finds nothing usable ends in an empty optional, an empty string or 0, so a caller
 * must treat these as "not known". The object holds only the root path: nothing is cached, queries
 * can come in any order, and each call reads the files again.
 */
#include "device/device_probe.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <sys/statvfs.h>
#include <unistd.h>

namespace corvelle::app {

namespace {

constexpr qint64 kMaxFileBytes = 64 * 1024;
// Sizes beyond these are damage, not hardware.
constexpr qint64 kMaxMemoryBytes = qint64(1) << 50;  // 1 PiB
// Bounds CPU ids as well as the count. A damaged range such as "0-999999999" is refused by
// parseCpuList before its loop would insert every number.
constexpr qint64 kMaxProcessors = 4096;
// Counted in MiB; vramMB() multiplies it by 1048576 for a limit in bytes, 2^44, which still fits a
// qint64.
constexpr qint64 kMaxVramMB = qint64(1) << 24;  // 16 TiB

// A decimal number that fits, else nothing.
std::optional<qint64> parseCount(const QByteArray& text, qint64 max) {
  bool ok = false;
  // Trimming takes off the line feed the kernel ends its values with. Other trailing text makes
  // the conversion fail, so "12 kB" gives nothing and not 12.
  const qint64 v = text.trimmed().toLongLong(&ok, 10);
  if (!ok || v < 0 || v > max) return std::nullopt;
  return v;
}

// A kernel CPU list such as "0-7,12,14-15"; empty when damaged.
std::set<qint64> parseCpuList(const QByteArray& text) {
  std::set<qint64> out;
  const QByteArray line = text.trimmed();
  if (line.isEmpty()) return out;
  // "0-2,5" gives {0, 1, 2, 5}. One bad part, as in "0-3,x" or "5-2", discards the whole list, so
  // a caller never works with half of it.
  for (const QByteArray& part : line.split(',')) {
    const qsizetype dash = part.indexOf('-');
    const auto first = parseCount(dash < 0 ? part : part.left(dash), kMaxProcessors - 1);
    const auto last = dash < 0 ? first : parseCount(part.mid(dash + 1), kMaxProcessors - 1);
    if (!first || !last || *last < *first) return {};
    for (qint64 i = *first; i <= *last; ++i) out.insert(i);
  }
  return out;
}

// Expects the id with its "0x" in front, while pciId() strips it, so gpuName() puts it back before
// asking. An unlisted id gives an empty name and the label then shows only the numbers.
QString vendorName(const QByteArray& id) {
  const QByteArray v = id.trimmed().toLower();
  if (v == "0x10de") return QStringLiteral("NVIDIA");
  if (v == "0x1002") return QStringLiteral("AMD");
  if (v == "0x8086") return QStringLiteral("Intel");
  if (v == "0x1af4") return QStringLiteral("Virtio");
  if (v == "0x15ad") return QStringLiteral("VMware");
  if (v == "0x1234") return QStringLiteral("QEMU");
  return QString();
}

// A PCI id as the kernel writes it: "0x" and four hex digits.
QString pciId(const std::optional<QByteArray>& text) {
  if (!text) return QString();
  const QByteArray v = text->trimmed().toLower();
  if (v.size() != 6 || !v.startsWith("0x")) return QString();
  bool ok = false;
  // Only the success flag matters here: the digits stay text, so leading zeros survive into the
  // label.
  v.mid(2).toUInt(&ok, 16);
  return ok ? QString::fromLatin1(v.mid(2)) : QString();
}

// Firmware and driver fields are bytes, not text: control, format and unpaired characters
// (NULs, escapes, direction overrides, bytes that are no UTF-8) never reach a label, a copied report or a stored
// result.
QString printableText(const QByteArray& bytes, int limit) {
  // One UTF-8 character takes at most four bytes, so this many bytes hold enough for `limit`
  // characters. A sequence cut in two at the end decodes to the replacement character, which the
  // loop below turns into a space.
  const QString text = QString::fromUtf8(bytes.left(qsizetype(limit) * 4));
  QString kept;
  kept.reserve(text.size());
  for (const QChar c : text) kept += (c.isPrint() || c.isSpace()) && c != QChar::ReplacementCharacter ? c : QChar(u' ');
  return kept.simplified().left(limit);
}

}  // namespace

// The root always ends in a slash after this, because the other methods append relative paths
// directly: "/tmp/tree" becomes "/tmp/tree/". Those paths therefore carry no leading slash.
DeviceProbe::DeviceProbe(QString root) : _root(std::move(root)) {
  if (!_root.endsWith(QLatin1Char('/'))) _root += QLatin1Char('/');
}

std::optional<QByteArray> DeviceProbe::readFile(const QString& relativePath) const {
  QFile f(_root + relativePath);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // sysfs and proc files report no size: read up to the cap.
  QByteArray data = f.read(kMaxFileBytes);
  // A null array alone does not prove a failure, since an empty file can give one too. The error
  // state tells them apart: an empty file yields an empty value, a failed read yields nothing.
  if (data.isNull() && f.error() != QFileDevice::NoError) return std::nullopt;
  return data;
}

QStringList DeviceProbe::listFolder(const QString& relativePath, int limit) const {
  // Sorted before the cut, so the same tree gives the same entries each time. The order is that of
  // text: "card10" comes before "card2".
  QStringList names =
      QDir(_root + relativePath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
  if (names.size() > limit) names = names.mid(0, limit);
  return names;
}

std::optional<qint64> DeviceProbe::totalMemoryBytes() const {
  if (const auto meminfo = readFile(QStringLiteral("proc/meminfo"))) {
    for (const QByteArray& line : meminfo->split('\n')) {
      if (!line.startsWith("MemTotal:")) continue;
      // "MemTotal:  16384000 kB" loses its label and unit, and 16384000 * 1024 gives 16777216000
      // bytes. A line with another unit or a damaged number leaves the loop, and the system's page
      // count is tried next.
      QByteArray value = line.mid(9).trimmed();
      if (!value.endsWith(" kB")) break;
      value.chop(3);
      if (const auto kb = parseCount(value, kMaxMemoryBytes / 1024); kb && *kb > 0) return *kb * 1024;
      break;
    }
  }
  if (const auto bytes = sysconfPhysicalBytes(); bytes && *bytes > 0 && *bytes <= kMaxMemoryBytes) return bytes;
  return std::nullopt;
}

std::optional<qint64> DeviceProbe::logicalProcessors() const {
  const auto n = sysconfProcessors();
  // The range is checked here and not in sysconfProcessors(), so the answer of an overriding class
  // is held to it as well.
  if (n && *n >= 1 && *n <= kMaxProcessors) return n;
  return std::nullopt;
}

qint64 DeviceProbe::performanceProcessors() const {
  const auto list = readFile(QStringLiteral("sys/devices/cpu_core/cpus"));
  if (!list) return 0;
  // Hyper-threads of one core count once: a core's second thread adds no arithmetic units.
  std::set<std::pair<qint64, qint64>> cores;
  // Each CPU is reduced to its pair of package and core, and the set drops repeats. CPUs 0 to 3
  // with core ids 0, 0, 1, 1 in package 0 leave two pairs, so the answer is 2.
  for (const qint64 cpu : parseCpuList(*list)) {
    const QString topology = QStringLiteral("sys/devices/system/cpu/cpu%1/topology/").arg(cpu);
    const auto package = readFile(topology + QStringLiteral("physical_package_id"));
    const auto core = readFile(topology + QStringLiteral("core_id"));
    // parseCount() gives no negative number, so the package -1 used below for CPUs without
    // topology cannot meet a real package.
    const auto packageId = package ? parseCount(*package, kMaxProcessors) : std::nullopt;
    const auto coreId = core ? parseCount(*core, 1 << 20) : std::nullopt;
    // Without topology each listed CPU is its own core.
    cores.insert(packageId && coreId ? std::pair{*packageId, *coreId} : std::pair{qint64(-1), cpu});
  }
  return qint64(cores.size());
}

QString DeviceProbe::productName() const {
  const auto name = readFile(QStringLiteral("sys/class/dmi/id/product_name"));
  if (!name) return QString();
  // Firmware fills the field with placeholders where it knows nothing.
  const QString text = printableText(*name, 128);
  static const QStringList placeholders = {QStringLiteral("To Be Filled By O.E.M."),
                                           QStringLiteral("System Product Name"), QStringLiteral("Default string"),
                                           QStringLiteral("Not Applicable")};
  return placeholders.contains(text, Qt::CaseInsensitive) ? QString() : text;
}

QString DeviceProbe::gpuName() const {
  // Class 0x03xxxx is a display controller.
  const QString pci = QStringLiteral("sys/bus/pci/devices/");
  for (const QString& address : listFolder(pci)) {
    const auto klass = readFile(pci + address + QStringLiteral("/class"));
    if (!klass || !klass->trimmed().startsWith("0x03")) continue;
    const QString vendor = pciId(readFile(pci + address + QStringLiteral("/vendor")));
    // A display controller without a readable vendor is passed over for the next one, while a
    // missing device id only shortens the label. Vendor "0x1234" with device "0x1111" reads "QEMU
    // GPU 1234:1111".
    if (vendor.isEmpty()) continue;
    const QString device = pciId(readFile(pci + address + QStringLiteral("/device")));
    const QString maker = vendorName("0x" + vendor.toLatin1());
    const QString ids = device.isEmpty() ? vendor : vendor + QLatin1Char(':') + device;
    return maker.isEmpty() ? QStringLiteral("GPU %1").arg(ids) : QStringLiteral("%1 GPU %2").arg(maker, ids);
  }
  // A graphics block outside PCI (most ARM boards) shows as a DRM card with its driver's name.
  const QString drm = QStringLiteral("sys/class/drm/");
  for (const QString& card : listFolder(drm)) {
    // Names with a dash, such as "card0-HDMI-A-1", are the connectors of a card and not cards
    // themselves.
    if (!card.startsWith(QLatin1String("card")) || card.contains(QLatin1Char('-'))) continue;
    const auto uevent = readFile(drm + card + QStringLiteral("/device/uevent"));
    if (!uevent) continue;
    for (const QByteArray& line : uevent->split('\n')) {
      if (!line.startsWith("DRIVER=")) continue;
      const QString driver = printableText(line.mid(7), 64);
      if (!driver.isEmpty()) return driver;
    }
  }
  return QString();
}

qint64 DeviceProbe::vramMB() const {
  const QString drm = QStringLiteral("sys/class/drm/");
  for (const QString& card : listFolder(drm)) {
    if (!card.startsWith(QLatin1String("card")) || card.contains(QLatin1Char('-'))) continue;
    const auto total = readFile(drm + card + QStringLiteral("/device/mem_info_vram_total"));
    if (!total) continue;
    // A card that reports 0 or damaged text does not end the search; the first card with a
    // positive size answers.
    if (const auto bytes = parseCount(*total, kMaxVramMB * 1048576); bytes && *bytes > 0) return *bytes / 1048576;
  }
  return 0;
}

qint64 DeviceProbe::freeStorageMB() const {
  struct statvfs s {};
  if (statvfs(QFile::encodeName(_root).constData(), &s) != 0) return 0;
  // statvfs counts its blocks in units of f_frsize; f_bsize stands in when that field is zero.
  const unsigned long long unit = s.f_frsize ? s.f_frsize : s.f_bsize;
  const unsigned long long available = s.f_bavail;
  // Dividing the largest value by the unit tests for overflow before the product below is formed.
  if (unit == 0 || available > std::numeric_limits<unsigned long long>::max() / unit) return 0;
  return qint64(std::min<unsigned long long>(available * unit / 1048576, kMaxMemoryBytes));
}

std::optional<qint64> DeviceProbe::sysconfPhysicalBytes() const {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // Also an overflow test ahead of the multiplication: with 4096-byte pages, more than 2^38 of
  // them exceed 1 PiB and give nothing.
  if (pages <= 0 || pageSize <= 0 || pages > kMaxMemoryBytes / pageSize) return std::nullopt;
  return qint64(pages) * pageSize;
}

std::optional<qint64> DeviceProbe::sysconfProcessors() const {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? std::optional<qint64>(n) : std::nullopt;
}

QString DeviceProbe::cpuArchitecture() const { return QSysInfo::currentCpuArchitecture(); }

QString DeviceProbe::kernelVersion() const { return QSysInfo::kernelVersion(); }

bool DeviceProbe::engineHasVulkan() const { return false; }

}  // namespace corvelle::app
