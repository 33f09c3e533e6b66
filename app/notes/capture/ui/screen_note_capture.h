#pragma once

#include "notes/capture/capture_controller.h"
#include "notes/capture/capture_finish.h"

#include <QCoroTask>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace corvelle::app {

class VoiceWaveform;

// Records a new voice note: a level bar and a running clock while recording, "Stop and save"
// writes the note and transcribes it, "Discard" throws it away. Closing the screen while
// recording saves what was recorded (without transcribing it).
class ScreenNoteCapture : public QWidget {
  Q_OBJECT
 public:
  // Services left unset are the app's own (withAppServices).
  explicit ScreenNoteCapture(CaptureServices services = {}, QWidget* parent = nullptr);
  ~ScreenNoteCapture() override;

  // Set by whoever shows the screen.
  std::function<void()> closeScreen;
  // A short message at the bottom of the window for `durationMs`; the window's snack bar
  // when unset.
  std::function<void(const QString& text, int durationMs)> notice;

  CaptureController* controller() const { return _controller; }
  NoteRecorder* recorder() const { return _recorder.get(); }
  double level() const { return _level; }
  std::optional<QString> statusText() const;

  void startRecording();
  QCoro::Task<> stopAndSave();
  void discard();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void setUp();
  void retext();
  void refresh();
  void checkMaxLength();
  void close();
  void showNotice(const QString& text, int durationMs);
  void setWakeLock(bool on);

  CaptureServices _services;
  std::unique_ptr<NoteRecorder> _recorder;
  CaptureController* _controller = nullptr;
  QTimer _clockTimer;
  double _level = 0;
  bool _transcribing = false;
  // Why the screen cannot record: none while it can; an empty detail when no engine is there.
  std::optional<QString> _setUpFailure;
  // The failure is our own "no recorder", worded again in each language.
  bool _noRecorder = false;
  bool _finishing = false;
  bool _wakeLock = false;

  QLabel* _title = nullptr;
  QLabel* _background = nullptr;
  QStackedWidget* _pages = nullptr;
  QLabel* _error = nullptr;
  VoiceWaveform* _levelBar = nullptr;
  QLabel* _clock = nullptr;
  QLabel* _permission = nullptr;
  QLabel* _transcript = nullptr;
  QPushButton* _discard = nullptr;
  QPushButton* _stop = nullptr;
  QPushButton* _record = nullptr;
};

// Shows the capture screen (a dialog on the desktop shell, else a page) until it closes.
QCoro::Task<> openNoteCaptureScreen(QWidget* context, CaptureServices services = {});

}  // namespace corvelle::app
