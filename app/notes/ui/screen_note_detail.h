#pragma once

#include "notes/note_detail_model.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QSlider;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

class MediaPlayer;

// The seek bar under a note's play button: a slider over the recording with the position at
// the start and the length at the end. A dragged position shows until its seek is done.
class NoteSeekBar : public QWidget {
  Q_OBJECT
 public:
  explicit NoteSeekBar(MediaPlayer* player, QWidget* parent = nullptr);
  QSlider* slider() const { return _slider; }
  QString positionText() const;
  QString durationText() const;

 private:
  void refresh();
  QPointer<MediaPlayer> _player;
  QSlider* _slider;
  QLabel* _position;
  QLabel* _duration;
  std::optional<double> _drag;
};

// One voice note: playback, transcript with a time on each line, AI actions and answers,
// translation, transcription, renaming, copying and deleting.
class ScreenNoteDetail : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenNoteDetail(Note note, NoteDetailServices services = NoteDetailServices::current(),
                            QWidget* parent = nullptr);
  ~ScreenNoteDetail() override;

  NoteDetailModel& model() { return *_model; }
  MediaPlayer* player() const { return _player; }

  // Opens the transcription-model sheet; set by the start-up wiring.
  static inline std::function<QCoro::Task<>(QWidget* context)> openModelSheet;
  // The language sheet: the chosen code, or none when dismissed; set by the start-up wiring.
  static inline std::function<QCoro::Task<std::optional<QString>>(QWidget* context)> chooseLanguage;
  // Asks before a deletion (title, body); tests answer it themselves.
  std::function<QCoro::Task<bool>(QWidget* context, QString title, QString body)> confirm;
  // Closes the page once the note is deleted.
  std::function<void()> close;

  // The menu's entries by value: "rename", "rename_ai", "copy", "audio", "delete".
  QCoro::Task<> runMenu(QString value);
  QCoro::Task<> deleteNote();
  QCoro::Task<> deleteAudio();

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void elideTitle();
  QWidget* headerBlock();
  QWidget* actionChips();
  QWidget* transcriptSection();
  QCoro::Task<> renameByHand();
  QCoro::Task<> askQuestion();
  QCoro::Task<> pickLanguage();
  void run(QCoro::Task<QString> flow);
  void releasePlayer();
  // A player for the note's recording when the file is there and none is open.
  void attachPlayer();
  void say(const QString& text);

  NoteDetailModel* _model;
  QLabel* _title;
  QToolButton* _menu;
  QVBoxLayout* _column;
  MediaPlayer* _player = nullptr;
};

}  // namespace corvelle::app
