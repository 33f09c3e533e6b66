#pragma once

// The slim strip the chat column shows while a persona tool turn runs: a moving bar, the
// turn's status with its step (from step 2) and elapsed time, and Stop. It takes no space
// when no turn runs.

#include "tool_turns/orvik_progress.h"

#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;
class QTimer;

namespace corvelle::app {

class OrvikProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit OrvikProgressBar(QWidget* parent = nullptr);

  // What Stop does: the chat passes its cancel request.
  void setOnStop(std::function<void()> onStop) { _onStop = std::move(onStop); }

  // "42s", "2m 05s".
  static QString elapsedText(qint64 seconds);
  // The turn's status in the person's language; a status it does not know stays as it came.
  static QString displayStatus(const QString& status);
  // The line under the bar: "Stopping…", or the status, two blanks, the step from 2 on and the time.
  static QString lineFor(const OrvikTurnProgress& progress, const QDateTime& now);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void rebuild();
  void showLine();

  std::function<void()> _onStop;
  QWidget* _bar = nullptr;
  QLabel* _line = nullptr;
  QToolButton* _stop = nullptr;
  QTimer* _tick = nullptr;
  QString _fullLine;
};

}  // namespace corvelle::app
