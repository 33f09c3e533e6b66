#pragma once

#include <QCoroTask>
#include <QWidget>

class QLabel;
class QPushButton;

namespace corvelle::app {

// The last screen of the welcome flow: chat at once with the hosted onboarding chat, or set
// up a model of one's own. Either button ends the welcome flow for good.
class ScreenInstantStart : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenInstantStart(QWidget* parent = nullptr);
  ~ScreenInstantStart() override;

  QCoro::Task<> startChatting();
  QCoro::Task<> ownSetup();

 Q_SIGNALS:
  // Emitted once a button's steps are done (also when the screen had already gone on).
  void finished();

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void retranslate();
  QPushButton* _start;
  QPushButton* _own;
  QLabel* _headline;
  QLabel* _line;
  QLabel* _icon;
  bool _busy = false;
  bool _shownOnce = false;
};

}  // namespace corvelle::app
