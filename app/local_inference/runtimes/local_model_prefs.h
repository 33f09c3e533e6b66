#pragma once

#include "local_inference/runtimes/inference_runtime.h"

#include <QString>

#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// Per-model switches in the preferences store, keyed by the model key: the catalogue
// id, or the file name without extension for a file that is not a catalogue download.
class LocalModelPrefs {
 public:
  static QString haldrinModePrefKey(const QString& modelKey);
  static QString specDecPrefKey(const QString& modelKey);
  static QString mtpPrefKey(const QString& modelKey);
  static QString fastLoadPrefKey(const QString& modelKey);

  // "on" and "off" read as such (exact case); anything else, or nothing, is auto.
  static MoeStreamMode resolveHaldrinMode(const platform::Preferences& prefs, const QString& modelKey);
  static bool resolveSpecDecEnabled(const platform::Preferences& prefs, const QString& modelKey);
  static bool resolveMtpEnabled(const platform::Preferences& prefs, const QString& modelKey);
  static bool resolveFastLoad(const platform::Preferences& prefs, const QString& modelKey);

  static void setHaldrinMode(const QString& modelKey, MoeStreamMode mode);
  static void setSpecDecEnabled(const QString& modelKey, bool enabled);
  static void setMtpEnabled(const QString& modelKey, bool enabled);
  static void setFastLoad(const QString& modelKey, bool enabled);
};

QString moeStreamModeName(MoeStreamMode mode);

// A draft model for speculative decoding with a larger target.
struct SpecDecodePair {
  QString draftModelId;
  QString draftUrl;
  qint64 draftSizeBytes = 0;
};

class SpecDecodePairs {
 public:
  static std::optional<SpecDecodePair> forTarget(const QString& modelKey);
};

// Whether a mixture-of-experts GGUF file runs on the expert-streaming runtime.
// `architecture` is null when the probe found no experts.
bool shouldStreamExperts(qint64 availableBytes, MoeStreamMode mode, const std::optional<QString>& architecture,
                         qint64 fileBytes);

}  // namespace corvelle::app
