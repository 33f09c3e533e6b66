#pragma once

// Which engine transcribes a recorded note: the person's saved choice when it can still run,
// else a downloaded speech model (multilingual base first, then catalogue order), else the
// loaded chat model when it accepts audio.

#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

class TranscriptionChoice {
 public:
  static constexpr const char* kPreferenceKey = "notes_asr_model_id";
  static constexpr const char* kLoadedChatModel = "loaded_chat_model";

  explicit TranscriptionChoice(platform::Preferences& preferences) : _preferences(preferences) {}

  // The saved choice, or none until the person picks one.
  std::optional<QString> selectedId() const;
  bool select(const QString& id);
  // The choice id that runs now, or none when no engine can.
  std::optional<QString> resolve(bool chatModelAcceptsAudio, const QStringList& downloadedIds) const;

 private:
  platform::Preferences& _preferences;
};

}  // namespace corvelle::app
