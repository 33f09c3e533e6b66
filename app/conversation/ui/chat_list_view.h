#pragma once

#include "chat_session/chat_message.h"
#include "conversation/message_list_model.h"
#include "conversation/ui/message_item_painter.h"

#include <QAbstractScrollArea>
#include <QPointer>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace corvelle::app {

// The message list: newest at the bottom, one painter per message kind. Only the rows in
// view are measured; every other row keeps its last known height (or an estimate), so a
// long chat opens and scrolls without laying out every message, and a change to one row
// (a streamed reply) measures that row alone. While the view is at the very bottom it
// stays there as rows grow; otherwise the row at the top of the view stays put.
class ChatListView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit ChatListView(QWidget* parent = nullptr);
  ~ChatListView() override;

  void setModel(MessageListModel* model);
  MessageListModel* model() const { return _model; }
  void setPainter(ChatMessage::Kind kind, std::unique_ptr<MessageItemPainter> painter);
  MessageItemPainter* painter(ChatMessage::Kind kind) const;

  // The width of the content column (0 for the full width) and how wide one message may be
  // for a given content width.
  void setContentMaxWidth(int width);
  void setMessageWidthRule(std::function<int(int contentWidth)> rule);
  void setDesktopLayout(bool desktop);
  void setDarkTheme(bool dark);

  bool atBottom() const { return _atBottom; }
  // How far the view is scrolled away from the newest message, in px.
  qint64 distanceFromBottom() const;
  void scrollToBottom();
  void scrollToRow(int row);
  int rowAt(const QPoint& viewportPos) const;
  QRect rowRect(int row) const;
  // How many rows were measured since the last reset of the count (for tests and the
  // benchmark).
  int measuredRows() const { return _measureCount; }
  void resetMeasuredRows() { _measureCount = 0; }
  // Runs a pending layout now.
  void layoutNow();

 Q_SIGNALS:
  void atBottomChanged(bool atBottom);
  void messageDoubleClicked(const QString& messageId);
  // A right-click on a message, or the context-menu key (for the hovered message, else the
  // newest one in view): `globalPos` is where its menu goes.
  void messageMenuRequested(const QString& messageId, const QPoint& globalPos);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  int rowCount() const;
  qint64 rowTop(int row);
  qint64 totalHeight();
  int rowAtOffset(qint64 y);
  void ensurePrefix();
  void markUnknown(int first, int last);
  void measure(int row);
  MessageItemContext contextFor(int row) const;
  MessageItemPainter* painterFor(int row) const;
  QRect contentRect() const;
  void scheduleLayout();
  void relayout();
  void updateAtBottom();
  void forwardMouse(QEvent* event, const QPoint& pos);
  void onRowsInserted(int first, int last);
  void onRowsRemoved(int first, int last);
  void onDataChanged(int first, int last);
  void onReset();

  QPointer<MessageListModel> _model;
  std::array<std::unique_ptr<MessageItemPainter>, 3> _painters;
  std::vector<int> _heights;
  std::vector<char> _known;
  std::vector<qint64> _prefix;  // _prefix[i]: top of row i; valid up to _prefixValid
  int _prefixValid = 0;
  qint64 _top = 0;
  int _anchorRow = 0;
  qint64 _anchorDelta = 0;
  bool _stick = true;
  bool _atBottom = true;
  bool _layoutPending = false;
  bool _settingBar = false;
  int _contentMaxWidth = 0;
  int _measuredWidth = -1;
  bool _desktop = false;
  bool _dark = false;
  int _hoverRow = -1;
  // A press held on a message its painter does not take (the person's own): its menu after
  // 600 ms, unless the pointer went more than 20 px away first.
  QTimer* _hold = nullptr;
  QString _holdMessage;
  QPoint _holdAt;
  int _measureCount = 0;
  std::function<int(int)> _messageWidthRule;
};

}  // namespace corvelle::app
