#pragma once

#include "agents/agent_task.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFrame>
#include <QWidget>

#include <functional>
#include <memory>

class QBoxLayout;
class QStackedWidget;
class QToolButton;

namespace corvelle::app {

// One archived task: title, model · status · run time, and how long ago it was made. A click
// or Return opens it; right-click, the menu key and Delete offer its deletion, asked first.
class TaskArchiveRow : public QFrame {
  Q_OBJECT
 public:
  TaskArchiveRow(AgentTask task, QDateTime now, QWidget* parent = nullptr);
  const AgentTask& task() const { return _task; }
  QString subtitle() const;
  void askDelete();
  std::function<void(const AgentTask&)> onOpen;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  AgentTask _task;
};

// The archived tasks, newest first, under "Today", "Yesterday", "Last 7 days" and "Older".
class ScreenTaskArchive : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenTaskArchive(QWidget* parent = nullptr);
  ~ScreenTaskArchive() override;

  void reload();
  // Asks, then deletes the archived tasks one after the other while the screen is shown.
  QCoro::Task<> clearAll();
  std::function<QDateTime()> clock;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retext();

  QToolButton* _clear;
  QStackedWidget* _body;
  QBoxLayout* _column;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  std::shared_ptr<void> _updates;
};

}  // namespace corvelle::app
