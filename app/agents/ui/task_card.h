#pragma once

#include "agents/agent_task.h"
#include "agents/task_time.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFrame>

#include <functional>
#include <memory>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

// Asks a yes/no question over `context`'s window; true only for the red confirm button. A
// `subject` names what the answer acts on, on its own line under the title.
QCoro::Task<bool> askTaskQuestion(QWidget* context, QString title, QString body, QString confirmText,
                                  QString subject = {});

// Before a running or queued task is archived or deleted: the stop message for 4 s; true
// when the task may go.
bool taskMayLeave(QWidget* context, const AgentTask& task);

// The "Delete task?" question, then the deletion; true when the task was deleted.
QCoro::Task<bool> confirmTaskDelete(QWidget* context, QString taskId);

// Pushes the task's detail over `context` (nothing once `context` is gone).
void openTaskDetailFrom(QWidget* context, const QString& taskId);

// A task screen's column: no margins, its title bar (the title label named `titleName`, then
// a raised tool button named `buttonName` showing `glyph`) on top; the button is returned.
QToolButton* taskScreenColumn(QWidget* screen, QVBoxLayout** column, const char* titleName, const char* buttonName,
                              const QString& glyph);

// Sets a label of the person's text to start at the layout's start edge.
void startAligned(QLabel* label);

// Calls `onUpdate` on the next turn of the event loop after each task update (several in one
// turn make one call) while `owner` lives and the handle is kept.
std::shared_ptr<void> followTaskUpdates(QObject* owner, std::function<void()> onUpdate);

// One task of the history: status pill and time, title, a line of goal or result, and the
// model line. A click, Return or Space opens it; right-click and the menu key show its menu;
// Delete asks before deleting; a sideways drag archives (towards the end edge) or deletes.
class TaskCard : public QFrame {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void(const AgentTask&)> open;
    std::function<void(const AgentTask&)> rerun;     // none: no "Rerun" entry
    std::function<void(const AgentTask&)> schedule;  // none: no "Schedule" entry
    std::function<AgentTask(const AgentTask&)> fillResult;
    LocalModelNameLookup localModelName;
  };

  TaskCard(AgentTask task, Actions actions, QDateTime now, QWidget* parent = nullptr);
  const AgentTask& task() const { return _task; }
  QString previewText() const;
  QString statusLabel() const;

  // The menu with the entries enabled as they stand for the task now.
  QMenu* buildMenu(QWidget* parent);
  void archive();
  void askDelete();
  // What a finished drag asks: towards the end edge archives, towards the start deletes.
  void dismiss(bool towardsEnd);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void resolve();
  void build();
  void placeSurface();

  AgentTask _task;
  Actions _actions;
  QDateTime _now;
  QFrame* _surface = nullptr;
  int _dragStartX = -1;
  int _dragOffset = 0;
  bool _dragging = false;
};

// The status pill's colour for a task, a lighter shade on a dark theme.
QColor taskStatusColor(const AgentTask& task, const QPalette& palette);
QString taskStatusLabel(const AgentTask& task, const QDateTime& now);

}  // namespace corvelle::app
