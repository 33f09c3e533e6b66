#pragma once

#include "voice/voice_call_loop.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace corvelle::app {

struct AppVoiceCall;
class VoiceAvatarStage;
class VoiceCaptionPane;
class VoiceControlBar;
class VoiceStateIndicator;
class VoiceWaveform;

// What the call page needs from areas above it; start-up sets it.
struct VoiceCallPageHooks {
  // Opens the settings dialog at its Voice section.
  std::function<void(QWidget* context)> openVoiceSettings;
};
VoiceCallPageHooks& voiceCallPageHooks();

// The hands-free call in the open chat, as a full page: title with the speaker and the call's
// clock, the stage, the state, the caption and the control bar. Escape leaves it, except while
// the reply is awaited; the close and end buttons always leave.
class ScreenVoice : public QWidget {
  Q_OBJECT
 public:
  // Takes the loop's parts; `refresh` rebuilds the chat once the call has ended.
  ScreenVoice(std::unique_ptr<AppVoiceCall> parts, std::function<void()> refresh, QWidget* parent = nullptr);
  // A page on a loop whose ports the caller owns (tests).
  ScreenVoice(VoiceCallPorts ports, std::function<void()> refresh, QWidget* parent = nullptr);
  ~ScreenVoice() override;

  // Pushes the page onto `context`'s navigation with the app's services.
  static void open(QWidget* context, std::function<void()> refresh);

  VoiceCallLoop& loop() { return *_loop; }
  // The close and end buttons.
  void leave();
  // Escape and the back gesture: refused while the reply is awaited.
  bool requestBack();
  // Screenshots hold the animations still at this clock value.
  void freezeAnimations(double t);
  // Test hook: runs instead of the speech-model sheet.
  std::function<void()> openSpeechModels;
  // Test hook: runs instead of popping the page.
  std::function<void()> closePage;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void build();
  void refresh();
  void retext();
  void finish();
  void popPage();
  void openTranscript();
  void openModeSelector();
  void openVoiceSettings();
  QString speakerName() const;
  QColor accent() const;

  std::unique_ptr<AppVoiceCall> _parts;
  std::unique_ptr<VoiceCallLoop> _loop;
  std::function<void()> _refresh;
  std::optional<QString> _chatId;
  bool _finished = false;
  bool _opened = false;
  std::optional<double> _frozen;
  QTimer _clockTimer;
  QTimer _waveTimer;

  QToolButton* _close = nullptr;
  QLabel* _title = nullptr;
  QLabel* _elapsed = nullptr;
  QToolButton* _mode = nullptr;
  QToolButton* _settings = nullptr;
  QWidget* _stageSlot = nullptr;
  VoiceAvatarStage* _stage = nullptr;
  VoiceWaveform* _wave = nullptr;
  bool _stageForCharacter = false;
  VoiceStateIndicator* _indicator = nullptr;
  QLabel* _heard = nullptr;
  VoiceCaptionPane* _caption = nullptr;
  QScrollArea* _captionScroll = nullptr;
  QLabel* _error = nullptr;
  QPushButton* _getModel = nullptr;
  VoiceControlBar* _controls = nullptr;
};

}  // namespace corvelle::app
