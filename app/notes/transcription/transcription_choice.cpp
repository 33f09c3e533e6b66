/*
 * Stores one engine id in the preferences and works out at each call which engine can run now. The
 * saved id is only a wish: it is checked against the downloaded models or the chat model's audio
 * support. When it cannot run, the fallbacks take over and the stored id stays as it is.
 */
#include "notes/transcription/transcription_choice.h"

#include "notes/transcription/asr_catalog.h"
#include "platform/preferences.h"

namespace corvelle::app {

std::optional<QString> TranscriptionChoice::selectedId() const {
  auto stored = _preferences.getString(QLatin1String(kPreferenceKey));
  if (!stored || stored->isEmpty()) return std::nullopt;
  return stored;
}

bool TranscriptionChoice::select(const QString& id) {
  return _preferences.setString(QLatin1String(kPreferenceKey), id);
}

std::optional<QString> TranscriptionChoice::resolve(bool chatModelAcceptsAudio,
                                                    const QStringList& downloadedIds) const {
  const QString chatModel = QLatin1String(kLoadedChatModel);
  if (const auto saved = selectedId()) {
    if (*saved == chatModel) {
      if (chatModelAcceptsAudio) return chatModel;
    } else if (downloadedIds.contains(*saved)) {
      return saved;
    }
  }
  for (const AsrModel& m : AsrCatalog::all()) {
    if (downloadedIds.contains(m.id)) return m.id;  // "whisper-base" leads the catalogue
  }
  if (chatModelAcceptsAudio) return chatModel;
  return std::nullopt;
}

}  // namespace corvelle::app
