#pragma once

#include <QString>

#include <optional>

namespace corvelle::app {

enum class CrashPhase { load, inference };
QString crashPhaseName(CrashPhase phase);

// A marker left by a run that died inside native engine work.
struct PendingCrash {
  QString modelName;
  CrashPhase phase = CrashPhase::inference;
  std::optional<qint64> availMb;
};

// A marker in the preferences store around every model load. Each mark is
// in the preferences file before the call returns, so when the native engine kills the
// process the next start finds it. UI thread only.
class CrashSentinel {
 public:
  static constexpr const char* kModelKey = "inference_in_progress";
  static constexpr const char* kPhaseKey = "inference_in_progress_phase";
  static constexpr const char* kAvailMbKey = "inference_in_progress_avail_mb";

  // Write the marker; when it did not reach the file (a full disk) that is logged and the
  // caller goes on.
  static void markLoadStart(const QString& modelName, qint64 availMb);
  static void markStart(const QString& modelName, qint64 availMb);
  // Removes the marker; false (logged) when the removal did not reach the file.
  static bool markEnd();
  // The marker of the last run, removed once read; none when there is none.
  static std::optional<PendingCrash> consumePending();

 private:
  static void _mark(const QString& modelName, CrashPhase phase, qint64 availMb);
};

}  // namespace corvelle::app
