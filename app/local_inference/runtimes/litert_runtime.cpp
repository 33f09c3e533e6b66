/*
 * Fills in what ChannelRuntime leaves to each plug-in: channel names, start-up arguments, media
 * arguments and the meaning of error codes. No state is kept here, since each answer is computed
 * from the arguments or is constant. Both channel names come from LorrikLm, so the tool-use calls
 * made there reach the same plug-in as this runtime.
 */
#include "local_inference/runtimes/litert_runtime.h"

#include "local_inference/runtimes/lorrik_lm.h"

namespace corvelle::app {

RuntimeCapabilities LiteRTRuntime::capabilities() const {
  RuntimeCapabilities caps;
  caps.visionInput = true;
  caps.backgroundWork = true;
  caps.constraintMode = ConstraintMode::None;
  caps.extras.insert(QStringLiteral("delegates"),
                     QStringList{QStringLiteral("gpu"), QStringLiteral("cpu"), QStringLiteral("npu")});
  caps.extras.insert(QStringLiteral("nativeToolUse"), true);
  caps.extras.insert(QStringLiteral("supportsAudio"), true);
  return caps;
}

QString LiteRTRuntime::methodsChannel() const { return QString::fromLatin1(LorrikLm::kMethods); }

QString LiteRTRuntime::streamChannel() const { return QString::fromLatin1(LorrikLm::kStream); }

QVariantMap LiteRTRuntime::initializeArguments(const QString& path, const RuntimeConfig& config) const {
  // A missing or null option becomes false, so the plug-in receives a definite bool for each
  // switch.
  const auto flag = [&config](const char* key) {
    const QVariant v = config.options.value(QString::fromLatin1(key));
    return v.isValid() && !v.isNull() && v.toBool();
  };
  const QVariant backend = config.options.value(QStringLiteral("backend"));
  // Only a missing or null backend becomes "gpu"; an empty string would be passed on unchanged.
  return {
      {QStringLiteral("modelPath"), path},
      {QStringLiteral("backend"), backend.isValid() && !backend.isNull() ? backend.toString() : QStringLiteral("gpu")},
      {QStringLiteral("supportsVision"), flag("supportsVision")},
      {QStringLiteral("supportsAudio"), flag("supportsAudio")},
      {QStringLiteral("enableSpeculativeDecoding"), flag("enableSpeculativeDecoding")}};
}

bool LiteRTRuntime::passesOnLoadError(const QString& code) const {
  return code == QLatin1String("ALL_BACKENDS_FAILED");
}

// Only the first clip is looked at: if it is empty, later clips are ignored and the images get
// their turn. With neither, the arguments stay as they were.
void LiteRTRuntime::addMedia(QVariantMap& arguments, const GenerationInputs& inputs) const {
  // One kind of media a message: the first audio clip, else the images.
  if (!inputs.audio.isEmpty() && !inputs.audio.first().isEmpty()) {
    arguments.insert(QStringLiteral("audio"), inputs.audio.first());
  } else if (!inputs.images.isEmpty()) {
    // The images keep their order and go as one QVariantList, a form that a QVariantMap can hold.
    QVariantList list;
    for (const auto& image : inputs.images) list.append(image);
    arguments.insert(QStringLiteral("images"), list);
  }
}

bool LiteRTRuntime::dropsModelOn(const QString& code) const { return code == QLatin1String("NOT_INITIALIZED"); }

}  // namespace corvelle::app
