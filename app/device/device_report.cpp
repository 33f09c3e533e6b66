/*
 * Writes the facts of a DeviceCapabilities record as plain text and, when the engine's back ends
 * are known, adds a section about them. deviceReportText starts from toCopyableText and returns
 * that text unchanged when there is nothing to add. Both only read their inputs. The tier, model
 * size and context shown come from the record's own methods, so a change to those rules shows up
 * here without an edit.
 */
#include "device/device_report.h"

namespace corvelle::app {

namespace {

// Memory counts 1000 MB to the gigabyte, video memory 1024, as the hardware page shows them.
QString gigabytes(qint64 megabytes, int decimals, double perGigabyte = 1000.0) {
  // QString::number ignores the language and writes a point. 16384 MB gives "16.38" at two
  // decimals; 8192 MB of video memory over 1024 gives "8.0" at one.
  return QString::number(double(megabytes) / perGigabyte, 'f', decimals);
}

}  // namespace

QString DeviceCapabilities::toCopyableText() const {
  QString text;
  auto line = [&text](const QString& l) { text += l + QLatin1Char('\n'); };
  line(QStringLiteral("Corvelle Device Info"));
  line(QString(18, QChar(0x2500)));
  QString cores = QString::number(cpuCores) + QStringLiteral(" cores");
  if (performanceCores >= 1)
    cores += QStringLiteral(" (%1P + %2E)").arg(performanceCores).arg(cpuCores - performanceCores);
  line(QStringLiteral("CPU: ") + cores + QStringLiteral(", ") + architecture);
  line(QStringLiteral("RAM: ") + gigabytes(totalMemoryMB, 2) + QStringLiteral(" GB (est. ") +
       gigabytes(availableMemoryMB, 2) + QStringLiteral(" GB available)") +
       (isUnifiedMemory ? QStringLiteral(" — Unified Memory") : QString()));
  // Dedicated memory takes precedence over the note on shared memory, so at most one of them
  // appears. With no extras the brackets hold just the acceleration, as in "(CPU)".
  QStringList extras;
  if (gpuCores > 0) extras << QString::number(gpuCores) + QStringLiteral(" cores");
  if (vramMB > 0)
    extras << gigabytes(vramMB, 1, 1024.0) + QStringLiteral(" GB VRAM");
  else if (isUnifiedMemory)
    extras << QStringLiteral("Shared (Unified Memory)");
  line(QStringLiteral("GPU: ") + gpuName + QStringLiteral(" (") + gpuAcceleration +
       (extras.isEmpty() ? QString() : QStringLiteral(", ") + extras.join(QStringLiteral(", "))) + QLatin1Char(')'));
  line(QStringLiteral("Device: ") + deviceModel);
  // An empty version or zero free storage means not known, so the line is dropped.
  if (!osVersion.isEmpty()) line(QStringLiteral("OS: ") + osVersion);
  if (storageFreeMB > 0) line(QStringLiteral("Storage: ") + gigabytes(storageFreeMB, 1) + QStringLiteral(" GB free"));
  line(QStringLiteral("Tier: ") + performanceTier());
  line(QStringLiteral("LLM Ready: ") + (canRunLocalLLM() ? QStringLiteral("Yes") : QStringLiteral("No")) +
       QStringLiteral(" (") + recommendedModelSize() + QStringLiteral(" models, ") +
       QString::number(getRecommendedContextSize()) + QStringLiteral(" context)"));
  return text;
}

QString deviceReportText(const DeviceCapabilities& capabilities, const EngineBackendsReport& backends) {
  QString text = capabilities.toCopyableText();
  if (!backends.known()) return text;
  text += QStringLiteral("\nInference Backends:\n");
  if (backends.loadDir && !backends.loadDir->isEmpty())
    text += QStringLiteral("  Load Dir: ") + *backends.loadDir + QLatin1Char('\n');
  // With no entries, known() was true because of the load folder, so this line always follows a
  // "Load Dir" line.
  if (backends.entries.isEmpty()) text += QStringLiteral("  (none registered — native libs not discoverable)\n");
  for (const QString& entry : backends.entries) text += QStringLiteral("  - ") + entry + QLatin1Char('\n');
  return text;
}

}  // namespace corvelle::app
