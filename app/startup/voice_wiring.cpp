/*
 * Creates the speech recogniser at startup and sets up the synthesiser to open on first use, both
 * owned by qApp. It also gives the character editor its voice picker and prepares the voice before
 * each read-aloud. Voice choice goes through Preferences, which must be open before wireVoice
 * runs.
 */
#include "startup/voice_wiring.h"

#include "app_services/media.h"
#include "characters/ui/screen_character_editor.h"
#include "conversation/voice_entry.h"
#include "l10n/localization.h"
#include "notes/transcription/transcription_engine.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "voice/speech/local_speech_recognizer.h"
#include "voice/ui/tts_voice_picker_sheet.h"
#include "voice/voice_services.h"
#include "voice/worker/tts_voice_apply.h"
#include "voice/worker/tts_voice_quality.h"

#include <QCoreApplication>
#include <QDebug>

namespace corvelle::app {

namespace {

QString speechLanguage() {
  return platform::Preferences::instance().getString(QStringLiteral("voiceLanguage"), QStringLiteral("en_US"));
}

void pickCharacterVoice(QWidget* context, const std::optional<CharacterVoice>& current,
                        std::function<void(std::optional<CharacterVoice>)> chosen) {
  MediaSpeech* speech = voiceSynth();
  // Without a synthesiser the list is empty, but the picker still opens with its automatic choice.
  const QList<TtsVoiceOption> voices =
      speech ? rankVoices(platformVoiceMaps(*speech), speechLanguage()) : QList<TtsVoiceOption>{};
  const auto& l10n = AppLocalizations::current();
  TtsVoicePickerSheet::Choice choice;
  choice.selectedName = [current]() { return current ? current->name : std::nullopt; };
  choice.select = [current, chosen](const std::optional<TtsVoiceOption>& voice) {
    // No voice means the automatic one, which also drops the saved pitch and rate.
    if (!voice) return chosen(std::nullopt);
    CharacterVoice picked;
    picked.name = voice->name;
    picked.locale = voice->locale;
    // Changing the voice keeps the character's tuning: pitch 1.2 stays 1.2. A character with no
    // voice yet starts at pitch 1.0 and rate 0.5.
    picked.pitch = current ? current->pitch : 1.0;
    picked.rate = current ? current->rate : 0.5;
    chosen(picked);
  };
  choice.defaultTitle = l10n.voiceCharacterVoiceAutomatic();
  choice.defaultSubtitle = l10n.charactersVoicePickAutomatic();
  choice.closeOnSelect = true;
  platform::detach(TtsVoicePickerSheet::open(context, voices, {}, std::move(choice)), "character voice picker");
}

// An exception ends here, so speech still opens, with whatever voice it has.
void chooseBestVoiceOnce(MediaSpeech& speech) {
  try {
    ensureBestVoiceSelected(platform::Preferences::instance(), platformVoiceMaps(speech), speechLanguage());
  } catch (const std::exception& e) {
    qWarning().noquote() << "[voice] no voice was chosen:" << e.what();
  }
}

MediaSpeech* openVoice() {
  auto* speech = new MediaSpeech(qApp);
  chooseBestVoiceOnce(*speech);
  return speech;
}

}  // namespace

void wireVoice() {
  auto& services = voiceServices();
  // A recogniser that is already set is kept, so a second call makes no second one.
  if (!services.speech) {
    auto* recognizer = new LocalSpeechRecognizer(LocalSpeechRecognizer::installed(), qApp);
    // Stored even if it fails to start below; the composer's hook calls initialize() again before
    // it shows a microphone.
    services.speech = recognizer;
    bool ready = false;
    try {
      ready = recognizer->initialize();
    } catch (const std::exception& e) {
      qWarning().noquote() << "[voice] the speech recogniser did not start:" << e.what();
    }
    // Voice mode is only ever switched off here; a working recogniser leaves the user's setting
    // alone.
    if (!ready) platform::Preferences::instance().setBool(QStringLiteral("voiceModeEnabled"), false);
    // The note capture shows what it hears while recording.
    if (ready) PlatformSttEngine::liveRecognizer() = recognizer;
  }
  ScreenCharacterEditor::voicePicker() = pickCharacterVoice;
  // The audio module opens with the first read-aloud, call or picker, not with the app.
  services.openVoice = openVoice;
  conversationVoiceHooks().beforeReadAloud = [](MediaSpeech& speech) {
    chooseBestVoiceOnce(speech);
    applyPreferredVoice(speech, platform::Preferences::instance());
  };
}

}  // namespace corvelle::app
