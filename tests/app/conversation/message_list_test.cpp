#include "chat_session/session_state.h"
#include "conversation/chat_column_layout.h"
#include "conversation/message_list_model.h"
#include "conversation/ui/chat_list_view.h"
#include "conversation/ui/plain_message_painter.h"

#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

ChatMessage textMessage(int i, const QString& author) {
  ChatMessage m;
  m.id = QStringLiteral("m%1").arg(i);
  m.authorId = author;
  m.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000000LL + i * 30000LL);
  m.text = QStringLiteral("Message %1 with a few words so that it wraps at narrow widths").arg(i);
  return m;
}

// Newest first, as the session keeps them.
QList<ChatMessage> chat(int n) {
  QList<ChatMessage> list;
  for (int i = n - 1; i >= 0; --i) list << textMessage(i, i % 2 ? QStringLiteral("bot") : QStringLiteral("me"));
  return list;
}

}  // namespace

TEST(MessageListModel, SyncSignalsOnlyWhatChanged) {
  MessageListModel model;
  model.setLocalAuthorId(QStringLiteral("me"));
  auto list = chat(4);
  model.sync(list);
  ASSERT_EQ(model.rowCount(), 4);
  EXPECT_EQ(model.messageAt(0).id, QStringLiteral("m0"));  // oldest at the top
  EXPECT_TRUE(model.fromUser(0));
  EXPECT_TRUE(model.dateHeaderAbove(0));
  EXPECT_FALSE(model.dateHeaderAbove(1));

  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

  model.sync(list);  // nothing new
  EXPECT_EQ(changed.size() + inserted.size() + removed.size() + reset.size(), 0);

  list[0].text += QStringLiteral(" more");  // the streamed reply grows
  model.sync(list);
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 3);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 3);

  list.prepend(textMessage(4, QStringLiteral("me")));
  model.sync(list);
  ASSERT_EQ(inserted.size(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 4);

  list.erase(list.begin(), list.begin() + 3);  // a removal of the newest three
  model.sync(list);
  ASSERT_EQ(removed.size(), 1);
  EXPECT_EQ(removed[0][1].toInt(), 2);
  EXPECT_EQ(model.rowCount(), 2);

  model.sync(chat(3).mid(0, 1));  // another chat
  EXPECT_EQ(reset.size(), 1);
}

TEST(MessageListModel, DateHeadersAndGroupsFollowEverySync) {
  // The model keeps each row's time: after each kind of sync its headers and groups are the
  // ones the messages' own times give.
  MessageListModel model;
  model.setLocalAuthorId(QStringLiteral("me"));
  const auto check = [&model](const QList<ChatMessage>& newestFirst, const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(model.rowCount(), newestFirst.size());
    const auto at = [&](int row) -> const ChatMessage& { return newestFirst.at(newestFirst.size() - 1 - row); };
    for (int row = 1; row < model.rowCount(); ++row) {
      const qint64 older = at(row - 1).createdAt.toMSecsSinceEpoch();
      const qint64 newer = at(row).createdAt.toMSecsSinceEpoch();
      EXPECT_EQ(model.dateHeaderAbove(row), needsDateHeader(older, newer)) << row;
      EXPECT_EQ(model.groupedWithPrevious(row), sameGroup(at(row - 1).authorId, older, at(row).authorId, newer)) << row;
    }
  };
  auto list = chat(6);
  model.sync(list);
  check(list, "first sync");
  list[2].createdAt = list[2].createdAt.addDays(3);  // a row's time changes in place
  list[1].createdAt = list[2].createdAt.addSecs(20);
  list[0].createdAt = list[1].createdAt.addSecs(20);
  model.sync(list);
  check(list, "changed times");
  ChatMessage later = textMessage(9, QStringLiteral("bot"));
  later.createdAt = list[0].createdAt.addDays(2);
  list.prepend(later);
  model.sync(list);
  check(list, "inserted");
  list.erase(list.begin(), list.begin() + 2);
  model.sync(list);
  check(list, "removed");
  const auto other = chat(3);
  model.sync(other);
  check(other, "another chat");
}

TEST(ChatListView, MeasuresOnlyVisibleRowsAndFollowsTheBottom) {
  resetSessionForTesting();
  MessageListModel model;
  model.setLocalAuthorId(QStringLiteral("me"));
  ChatListView view;
  view.resize(600, 400);
  view.setPainter(ChatMessage::Kind::Text, std::make_unique<PlainMessagePainter>());
  view.setModel(&model);
  auto list = chat(5000);
  model.sync(list);
  view.show();
  view.layoutNow();
  EXPECT_LT(view.measuredRows(), 40);
  EXPECT_TRUE(view.atBottom());
  EXPECT_EQ(view.distanceFromBottom(), 0);
  EXPECT_EQ(view.rowAt(QPoint(300, 395)), 4999);

  // A streamed reply measures its own row only and the view stays at the bottom.
  view.resetMeasuredRows();
  for (int i = 0; i < 20; ++i) {
    list[0].text += QStringLiteral(" and more words that keep coming");
    model.sync(list);
    view.layoutNow();
  }
  EXPECT_EQ(view.measuredRows(), 20);
  EXPECT_EQ(view.distanceFromBottom(), 0);

  // Scrolled away, the top row stays put while the reply grows below.
  QSignalSpy bottom(&view, &ChatListView::atBottomChanged);
  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() - 600);
  ASSERT_EQ(bottom.size(), 1);
  EXPECT_FALSE(view.atBottom());
  const int topRow = view.rowAt(QPoint(300, 1));
  const QRect before = view.rowRect(topRow);
  list[0].text += QStringLiteral(" even more text to make the last row grow a good deal taller than before");
  model.sync(list);
  view.layoutNow();
  EXPECT_EQ(view.rowRect(topRow), before);
  EXPECT_FALSE(view.atBottom());

  // Within 100 px of the newest message counts as the bottom.
  view.scrollToBottom();
  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() - 100);
  EXPECT_TRUE(view.atBottom());
  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() - 101);
  EXPECT_FALSE(view.atBottom());

  // Scrolling to the top measures what comes into view, not the rows passed over.
  view.resetMeasuredRows();
  view.verticalScrollBar()->setValue(0);
  EXPECT_LT(view.measuredRows(), 40);
  EXPECT_EQ(view.rowAt(QPoint(300, 1)), 0);
}

TEST(ChatListView, RowsKeepTheirWidthWhenTheScrollBarAppears) {
  // A reply that grows past the view brings the scroll bar: its row, and the one above it,
  // must not be measured again at a narrower width (a long reply would be laid out twice).
  struct WidthPainter : PlainMessagePainter {
    std::vector<int>* widths;
    explicit WidthPainter(std::vector<int>* w) : widths(w) {}
    int heightForWidth(const MessageItemContext& item, int rowWidth) override {
      widths->push_back(rowWidth);
      widths->push_back(item.messageWidth);
      return PlainMessagePainter::heightForWidth(item, rowWidth);
    }
  };
  resetSessionForTesting();
  std::vector<int> widths;
  MessageListModel model;
  model.setLocalAuthorId(QStringLiteral("me"));
  ChatListView view;
  view.resize(600, 400);
  view.setPainter(ChatMessage::Kind::Text, std::make_unique<WidthPainter>(&widths));
  view.setModel(&model);
  auto list = chat(2);
  model.sync(list);
  view.show();
  view.layoutNow();
  ASSERT_FALSE(view.verticalScrollBar()->isVisible());
  for (int i = 0; i < 60; ++i) list[0].text += QStringLiteral("\nanother line of the reply");
  model.sync(list);
  view.layoutNow();
  QApplication::processEvents();
  view.layoutNow();
  ASSERT_TRUE(view.verticalScrollBar()->isVisible());
  ASSERT_FALSE(widths.empty());
  for (int w : widths) EXPECT_EQ(w, widths.front());
}
