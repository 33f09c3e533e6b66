#pragma once

#include "characters/character_card.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QToolButton;

namespace corvelle::app {

class MediaSpeech;

// Creates a custom character (no card) or edits one: texts, avatar, temperature and voice.
class ScreenCharacterEditor : public QWidget {
 public:
  explicit ScreenCharacterEditor(std::optional<CharacterCard> card, QDialog* surface = nullptr,
                                 QWidget* parent = nullptr);
  ~ScreenCharacterEditor() override;

  // Validates and stores the card; the saved card, or none when the name is blank or the
  // store refused it (the editor then stays open).
  std::optional<CharacterCard> save();
  // Copies a picked picture into the avatars folder, at most 512 pixels wide, as PNG.
  bool setAvatarFromFile(const QString& path);
  void setVoice(std::optional<CharacterVoice> voice);
  std::optional<CharacterVoice> voice() const { return _voice; }
  std::optional<QString> avatarPath() const { return _avatarPath; }

  // The speech engine's pitch and rate (−1..1) for the card's values.
  static double enginePitch(double pitch);
  static double engineRate(double rate);

  // The app's voice picker, set at start-up: shown over `context` with the card's voice, it
  // calls `chosen` with the voice picked (none: chosen automatically). Unset, the editor lists
  // the engine's voices itself.
  using VoicePicker = std::function<void(QWidget* context, const std::optional<CharacterVoice>& current,
                                         std::function<void(std::optional<CharacterVoice>)> chosen)>;
  static VoicePicker& voicePicker();

 private:
  QPlainTextEdit* field(const QString& objectName, const QString& label, int lines, const QString& hint,
                        const QString& text);
  void refreshVoice();
  void refreshAvatar();
  void pickVoice();
  void preview();
  MediaSpeech* speech();

  std::optional<CharacterCard> _card;
  QPointer<QDialog> _surface;
  QString _pendingId;
  QLineEdit* _name;
  QLabel* _nameError;
  QPlainTextEdit* _description;
  QPlainTextEdit* _personality;
  QPlainTextEdit* _scenario;
  QPlainTextEdit* _firstMes;
  QPlainTextEdit* _alternates;
  QPlainTextEdit* _example;
  QPlainTextEdit* _systemPrompt;
  QSlider* _temperatureSlider;
  QLabel* _temperatureLabel;
  double _temperature = 0.85;
  std::optional<QString> _avatarPath;
  QToolButton* _avatar;
  std::optional<CharacterVoice> _voice;
  std::optional<QString> _accent;
  QPushButton* _voiceRow;
  QWidget* _voiceSliders;
  QSlider* _pitch;
  QSlider* _rate;
  QLabel* _pitchLabel;
  QLabel* _rateLabel;
  MediaSpeech* _speech = nullptr;
  bool _previewed = false;
};

}  // namespace corvelle::app
