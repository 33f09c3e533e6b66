#pragma once

// Where the device facts come from: files under a root folder (the machine's "/" unless a
// test hands a canned tree) and the few facts only the running system answers. Each answer
// may be missing; the callers fall back, nothing here throws.

#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

class DeviceProbe {
 public:
  explicit DeviceProbe(QString root = QStringLiteral("/"));
  virtual ~DeviceProbe() = default;

  const QString& root() const { return _root; }

  // A text file under the root (path relative to it), at most 64 KiB; nothing when missing.
  std::optional<QByteArray> readFile(const QString& relativePath) const;
  // Entry names of a folder under the root, sorted, at most `limit`.
  QStringList listFolder(const QString& relativePath, int limit = 256) const;

  // MemTotal of /proc/meminfo in bytes, else the system's physical pages; nothing when neither
  // gives a plausible size.
  std::optional<qint64> totalMemoryBytes() const;
  // Logical processors online; nothing when unknown.
  std::optional<qint64> logicalProcessors() const;
  // The physical performance cores of a hybrid processor; 0 when it lists none.
  qint64 performanceProcessors() const;
  // The board's product name from DMI; empty when not known.
  QString productName() const;
  // The first display controller on the PCI bus, else the first DRM card's driver; empty when none.
  QString gpuName() const;
  // Dedicated video memory in MiB as the DRM driver reports it; 0 when not known.
  qint64 vramMB() const;
  // Free space of the root folder's volume in MiB; 0 when not known.
  qint64 freeStorageMB() const;

  // Answered by the running system (tests override them).
  virtual std::optional<qint64> sysconfPhysicalBytes() const;
  virtual std::optional<qint64> sysconfProcessors() const;
  virtual QString cpuArchitecture() const;  // e.g. "x86_64", "arm64"
  virtual QString kernelVersion() const;
  // Whether the engine registered a Vulkan back end. The bundled engine is built for the CPU
  // only, so this answers false.
  virtual bool engineHasVulkan() const;

 private:
  QString _root;
};

}  // namespace corvelle::app
