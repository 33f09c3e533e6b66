#pragma once

// The voice picker: the system's default voice, then the recommended and the standard voices
// in the order given, each with a preview. By default the choice is the app's saved voice
// ("ttsVoiceName", "ttsVoiceLocale", "ttsVoiceIdentifier") and the sheet stays open so voices
// can be compared; a character's editor hands its own choice in and the sheet closes on a
// choice. Closing the sheet stops the synthesiser.

#include "voice/worker/tts_voice_quality.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace corvelle::app {

class MediaSpeech;

class TtsVoicePickerSheet : public QWidget {
  Q_OBJECT
 public:
  // Where a choice goes.
  struct Choice {
    std::function<std::optional<QString>()> selectedName;
    std::function<void(const std::optional<TtsVoiceOption>&)> select;
    QString defaultTitle;  // the row that chooses no voice
    QString defaultSubtitle;
    bool closeOnSelect = false;
  };
  // The app's saved voice in the preferences.
  static Choice savedVoiceChoice();

  TtsVoicePickerSheet(QList<TtsVoiceOption> voices, MediaSpeech* speech, std::function<void()> onSelected,
                      Choice choice = savedVoiceChoice(), QWidget* parent = nullptr);
  ~TtsVoicePickerSheet() override;

  // Opens the sheet over `context` with the app's synthesiser; completes when it closes.
  static QCoro::Task<> open(QWidget* context, QList<TtsVoiceOption> voices, std::function<void()> onSelected,
                            Choice choice = savedVoiceChoice());

  void select(const std::optional<TtsVoiceOption>& voice);
  void preview(const TtsVoiceOption& voice);
  const std::optional<QString>& previewing() const { return _previewing; }

  // Test hook: every message shown.
  std::function<void(const QString&)> notice;
  // Set by open(): closes the surface after a choice when the choice asks for it.
  std::function<void()> dismiss;

 private:
  void rebuild();
  QWidget* voiceTile(const TtsVoiceOption& voice, const std::optional<QString>& selected);
  QWidget* defaultTile(bool selected);
  QWidget* sectionHeader(const QString& text);
  QWidget* tierChip(VoiceTier tier);
  QWidget* upgradeHint();
  void previewEnded();

  QList<TtsVoiceOption> _voices;
  QPointer<MediaSpeech> _speech;
  std::function<void()> _onSelected;
  Choice _choice;
  std::optional<QString> _previewing;
  QVBoxLayout* _body = nullptr;
  QPointer<QWidget> _content;
};

}  // namespace corvelle::app
