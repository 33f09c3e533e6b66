/*
 * Gives ChannelRuntime the MLX plug-in's channel names, start-up argument and error codes, and
 * tells whether the host is an Apple silicon machine by running "uname".
 */
#include "local_inference/runtimes/mlx_runtime.h"

#include "local_inference/runtimes/brisca_lm.h"

#include <QProcess>

namespace corvelle::app {

bool MlxRuntime::isAppleSilicon() {
  // The first call blocks for up to five seconds while the process runs. The result is then kept,
  // including a false caused by a timeout or a failed start, so it is not tried again.
  static const bool arm64 = [] {
    QProcess uname;
    uname.start(QStringLiteral("uname"), {QStringLiteral("-m")});
    if (!uname.waitForFinished(5000) || uname.exitStatus() != QProcess::NormalExit) return false;
    // The output ends with a newline, and without trimming it would not equal "arm64".
    return QString::fromLocal8Bit(uname.readAllStandardOutput()).trimmed() == QLatin1String("arm64");
  }();
  return arm64;
}

RuntimeCapabilities MlxRuntime::capabilities() const {
  RuntimeCapabilities caps;
  caps.visionInput = false;
  caps.backgroundWork = true;
  caps.constraintMode = ConstraintMode::None;
  caps.extras.insert(QStringLiteral("unified_memory"), true);
  caps.extras.insert(QStringLiteral("lazy_evaluation"), true);
  return caps;
}

QString MlxRuntime::methodsChannel() const { return QString::fromLatin1(BriscaLm::kMethods); }

QString MlxRuntime::streamChannel() const { return QString::fromLatin1(BriscaLm::kStream); }

QVariantMap MlxRuntime::initializeArguments(const QString& path, const RuntimeConfig&) const {
  return {{QStringLiteral("modelDir"), path}};
}

// The comparison is exact and case-sensitive; a code outside this list answers false.
bool MlxRuntime::passesOnLoadError(const QString& code) const {
  static const QStringList codes = {QStringLiteral("UNSUPPORTED_HARDWARE"), QStringLiteral("INSUFFICIENT_MEMORY"),
                                    QStringLiteral("MODEL_LOAD_FAILED"),    QStringLiteral("MODEL_NOT_FOUND"),
                                    QStringLiteral("MLX_NOT_AVAILABLE"),    QStringLiteral("INVALID_ARGS")};
  return codes.contains(code);
}

}  // namespace corvelle::app
