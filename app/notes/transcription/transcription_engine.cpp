/*
 * Keeps process-wide state in function-local statics: the list of live speech engines, the
 * recogniser pointer and the voice-note settings. Engines are registered by id and selected by
 * availability first, then priority. The settings start from fixed defaults and are overwritten by
 * a coroutine that reads the remote configuration; the getters return whatever is stored at that
 * moment.
 */
#include "notes/transcription/transcription_engine.h"

#include "cloud_services/remote_config_gate.h"

#include <QDebug>

#include <algorithm>
#include <limits>

namespace corvelle::app {

TranscriptionRegistry& TranscriptionRegistry::instance() {
  static TranscriptionRegistry registry;
  return registry;
}

void TranscriptionRegistry::registerEngine(std::shared_ptr<TranscriptionEngine> engine) {
  if (!engine) return;
  for (auto& existing : _engines) {
    if (existing->id() == engine->id()) {
      // Replacing in place keeps the old position, which decides between engines of equal
      // priority.
      existing = std::move(engine);
      return;
    }
  }
  _engines.append(std::move(engine));
}

std::shared_ptr<TranscriptionEngine> TranscriptionRegistry::byId(const QString& id) const {
  for (const auto& engine : _engines) {
    if (engine->id() == id) return engine;
  }
  return nullptr;
}

QList<std::shared_ptr<TranscriptionEngine>> TranscriptionRegistry::available() const {
  QList<std::shared_ptr<TranscriptionEngine>> out;
  for (const auto& engine : _engines) {
    if (engine->isAvailable()) out.append(engine);
  }
  return out;
}

std::shared_ptr<TranscriptionEngine> TranscriptionRegistry::select() const {
  auto engines = available();
  if (engines.isEmpty()) return nullptr;
  // The sort must be stable: with priorities 0, 5, 5 the 5 registered earlier comes out first.
  std::stable_sort(engines.begin(), engines.end(),
                   [](const auto& a, const auto& b) { return a->priority() > b->priority(); });
  return engines.first();
}

// Returns a reference to the stored pointer, so callers can assign it as well as read it. It is
// null until someone does, and nothing here deletes the recogniser.
SpeechRecognizer*& PlatformSttEngine::liveRecognizer() {
  static SpeechRecognizer* recognizer = nullptr;
  return recognizer;
}

void registerPlatformSpeechEngine() {
  TranscriptionRegistry::instance().registerEngine(std::make_shared<PlatformSttEngine>());
}

namespace {

constexpr const char* kEnabledFlag = "notes_enabled";
constexpr const char* kMaxMinutesFlag = "notes_max_duration_minutes";
constexpr int kDefaultMaxMinutes = 60;

struct NotesSettings {
  bool enabled = false;
  int maxDurationMinutes = kDefaultMaxMinutes;
};

NotesSettings& notesSettings() {
  static NotesSettings settings;
  return settings;
}

}  // namespace

bool NotesFeature::enabled() { return notesSettings().enabled; }
int NotesFeature::maxDurationMinutes() { return notesSettings().maxDurationMinutes; }
void NotesFeature::resetForTesting() { notesSettings() = NotesSettings{}; }

QCoro::Task<> NotesFeature::refresh() {
  auto& config = RemoteConfig::instance();
  try {
    config.setDefaults({{QLatin1String(kEnabledFlag), false}, {QLatin1String(kMaxMinutesFlag), kDefaultMaxMinutes}});
    auto fetching = RemoteConfigGate::ensureFetched();
    co_await std::move(fetching);
    notesSettings().enabled = config.getBool(QLatin1String(kEnabledFlag));
    // Read in 64 bits and clamped before narrowing, so 3000000000 is stored as 2147483647.
    const qint64 minutes = config.getInt(QLatin1String(kMaxMinutesFlag));
    if (minutes > 0)
      notesSettings().maxDurationMinutes = int(std::min<qint64>(minutes, std::numeric_limits<int>::max()));
  } catch (const std::exception& e) {
    // The error ends here, so an awaiting caller carries on with the settings as they stand. If
    // the second read is the one that throws, the new enabled value is already stored.
    qWarning().noquote() << "Notes: the remote settings were not refreshed -" << e.what();
  }
}

}  // namespace corvelle::app
