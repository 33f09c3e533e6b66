/*
 * Keeps per-model switches in the preferences store and makes two decisions about running a model:
 * which draft model suits a target, and whether a mixture-of-experts file is streamed. Each switch
 * has one key builder shared by its reader and its setter, so both address the same entry. The
 * readers take the store as an argument while the setters write to the process-wide instance, so a
 * read sees a write only when given that same store.
 */
#include "local_inference/runtimes/local_model_prefs.h"

#include "platform/preferences.h"

namespace corvelle::app {

namespace {
// Where the draft model is downloaded from: the app's mirror repository on the model
// hub, the same file the catalogue lists as "llama-3.2-1b-q4".
constexpr const char* kDraftUrl =
    "https://huggingface.co/corvelle/tamsel/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf";
}  // namespace

// The prefixes in these four builders are part of the stored data: after a change, values saved
// earlier would no longer be found and the defaults would apply.
QString LocalModelPrefs::haldrinModePrefKey(const QString& modelKey) {
  return QStringLiteral("haldrin_mode_") + modelKey;
}
QString LocalModelPrefs::specDecPrefKey(const QString& modelKey) {
  return QStringLiteral("specdec_enabled_") + modelKey;
}
QString LocalModelPrefs::mtpPrefKey(const QString& modelKey) { return QStringLiteral("mtp_enabled_") + modelKey; }
QString LocalModelPrefs::fastLoadPrefKey(const QString& modelKey) {
  return QStringLiteral("model_load_fast_") + modelKey;
}

MoeStreamMode LocalModelPrefs::resolveHaldrinMode(const platform::Preferences& prefs, const QString& modelKey) {
  const QString value = prefs.getString(haldrinModePrefKey(modelKey)).value_or(QString());
  if (value == QLatin1String("on")) return MoeStreamMode::On;
  if (value == QLatin1String("off")) return MoeStreamMode::Off;
  return MoeStreamMode::Auto;
}

bool LocalModelPrefs::resolveSpecDecEnabled(const platform::Preferences& prefs, const QString& modelKey) {
  return prefs.getBool(specDecPrefKey(modelKey), false);
}

// Unlike the other two bool switches, this one is on until false has been stored.
bool LocalModelPrefs::resolveMtpEnabled(const platform::Preferences& prefs, const QString& modelKey) {
  return prefs.getBool(mtpPrefKey(modelKey), true);
}

bool LocalModelPrefs::resolveFastLoad(const platform::Preferences& prefs, const QString& modelKey) {
  return prefs.getBool(fastLoadPrefKey(modelKey), false);
}

void LocalModelPrefs::setHaldrinMode(const QString& modelKey, MoeStreamMode mode) {
  platform::Preferences::instance().setString(haldrinModePrefKey(modelKey), moeStreamModeName(mode));
}
void LocalModelPrefs::setSpecDecEnabled(const QString& modelKey, bool enabled) {
  platform::Preferences::instance().setBool(specDecPrefKey(modelKey), enabled);
}
void LocalModelPrefs::setMtpEnabled(const QString& modelKey, bool enabled) {
  platform::Preferences::instance().setBool(mtpPrefKey(modelKey), enabled);
}
void LocalModelPrefs::setFastLoad(const QString& modelKey, bool enabled) {
  platform::Preferences::instance().setBool(fastLoadPrefKey(modelKey), enabled);
}

// These words are what setHaldrinMode() stores, so "on" and "off" must match the comparisons in
// resolveHaldrinMode(). "auto" needs no match there, because unknown text already reads as Auto.
QString moeStreamModeName(MoeStreamMode mode) {
  switch (mode) {
    case MoeStreamMode::On:
      return QStringLiteral("on");
    case MoeStreamMode::Off:
      return QStringLiteral("off");
    case MoeStreamMode::Auto:
      break;
  }
  return QStringLiteral("auto");
}

// Both targets share one draft model. The match is exact, so a key that differs even in case has
// no pair.
std::optional<SpecDecodePair> SpecDecodePairs::forTarget(const QString& modelKey) {
  if (modelKey == QLatin1String("llama-3.2-3b-q4") || modelKey == QLatin1String("llama-3.1-8b-q4")) {
    return SpecDecodePair{QStringLiteral("llama-3.2-1b-q4"), QString::fromLatin1(kDraftUrl), 847249408};
  }
  return std::nullopt;
}

// The architecture is tested before the mode, so On cannot force streaming for a file whose
// architecture is not listed. In Auto, a file of exactly 7,000,000,000 bytes with 10,000,000,000
// available is not streamed, as both products are 70,000,000,000; one byte more and it is.
bool shouldStreamExperts(qint64 availableBytes, MoeStreamMode mode, const std::optional<QString>& architecture,
                         qint64 fileBytes) {
  if (!architecture) return false;
  static const QStringList supported = {QStringLiteral("qwen3moe"), QStringLiteral("qwen35moe"),
                                        QStringLiteral("qwen2moe"), QStringLiteral("gemma4"),
                                        QStringLiteral("gpt-oss"),  QStringLiteral("lfm2moe")};
  if (!supported.contains(*architecture)) return false;
  if (mode == MoeStreamMode::Off) return false;
  // On skips the size comparison, so unknown or zero sizes do not matter here.
  if (mode == MoeStreamMode::On) return true;
  // Integer form of fileBytes > 0.7 × availableBytes, exact at the boundary.
  return availableBytes > 0 && fileBytes > 0 && fileBytes * 10 > availableBytes * 7;
}

}  // namespace corvelle::app
