// Replies written to break the renderer: each goes through the real message item in a
// frame of the real message list, and must render without crashing or hanging.
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "conversation/message_list_model.h"
#include "conversation/rendering/markdown_html.h"
#include "conversation/rendering/markdown_tree.h"
#include "conversation/rendering/preview_html.h"
#include "conversation/rendering/reply_limits.h"
#include "conversation/ui/chat_list_view.h"
#include "conversation/ui/message/code_block_widget.h"
#include "conversation/ui/message/markdown_body.h"
#include "conversation/ui/message/message_item.h"
#include "conversation/ui/message/rich_message_painter.h"
#include "conversation/ui/message_item_painter.h"
#include "conversation/ui/plain_message_painter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollBar>
#include <QTextBrowser>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

using namespace corvelle::app;

namespace {

// Fails the run when a case hangs; it never judges speed (the bound is minutes).
class Watchdog {
 public:
  Watchdog(const char* name, std::chrono::seconds limit) {
    _thread = std::thread([this, name, limit] {
      std::unique_lock lock(_mutex);
      if (!_done.wait_for(lock, limit, [this] { return _finished; })) {
        std::fprintf(stderr, "hung on the case: %s\n", name);
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(_mutex);
      _finished = true;
    }
    _done.notify_all();
    _thread.join();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _done;
  bool _finished = false;
  std::thread _thread;
};

int depthOf(const MdNode& node) {
  int deepest = 0;
  for (const auto& c : node.children) deepest = std::max(deepest, depthOf(c));
  return deepest + 1;
}

// The list as the chat column sets it up, with the painter the app installs.
struct ChatFrame {
  MessageListModel model;
  ChatListView view;
  ChatFrame() {
    RichMessagePainter::install();
    model.setLocalAuthorId(user().id);
    view.resize(900, 700);
    view.setPainter(ChatMessage::Kind::Text, textMessagePainterFactory()());
    view.setMessageWidthRule([](int w) { return std::min(920, w); });
    view.setModel(&model);
    view.show();
  }
  QImage frame() {
    view.layoutNow();
    QApplication::processEvents();
    QImage image(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    view.viewport()->render(&image);
    return image;
  }
};

ChatMessage reply(const QString& id, const QString& text) {
  ChatMessage m;
  m.id = id;
  m.authorId = assistant().id;
  m.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000000LL);
  m.text = text;
  return m;
}

MessageItem* itemShowing(const QString& id) {
  for (QWidget* w : QApplication::allWidgets())
    if (auto* item = qobject_cast<MessageItem*>(w); item && item->message().id == id) return item;
  return nullptr;
}

bool hasInk(const QImage& image) {
  const QRgb white = QColor(Qt::white).rgb();
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2)
      if (image.pixel(x, y) != white) return true;
  return false;
}

QString texCase() { return QStringLiteral("$") + QString(20000, QLatin1Char('^')) + QStringLiteral("x$"); }

QString tableCase() {
  QString t = QStringLiteral("| n | square |\n|---|---|\n");
  for (int i = 0; i < 10000; ++i) t += QStringLiteral("| %1 | %2 |\n").arg(i).arg(qint64(i) * i);
  return t;
}

QString codeCase() {
  QString code = QStringLiteral("```python\n");
  for (int i = 0; code.size() < 1024 * 1024; ++i) code += QStringLiteral("value_%1 = compute(%1)  # step\n").arg(i);
  return code + QStringLiteral("```");
}

}  // namespace

TEST(HostileReply, NestingStopsAtOneDepthAndKeepsTheText) {
  // Lists, quotes and emphasis nested past the limit: the tree stays shallow, the text stays.
  for (const QString& text :
       {QStringLiteral("- ").repeated(1500) + QStringLiteral("deepest"),
        QStringLiteral(">").repeated(100) + QStringLiteral(" deepest"),
        QStringLiteral("*a ").repeated(10000) + QStringLiteral("deepest") + QString(10000, QLatin1Char('*'))}) {
    const MdNode tree = parseMarkdown(text);
    EXPECT_LE(depthOf(tree), kMaxReplyDepth + 3);
    const QString html = markdownHtml(tree, MarkdownStyle());
    EXPECT_TRUE(html.contains(QStringLiteral("deepest")));
  }
  // A formula's groups: the part past the limit is written as it is.
  const QString formula = QString(20000, QLatin1Char('^')) + QStringLiteral("x");
  const QString tex = texToHtml(formula);
  EXPECT_TRUE(tex.contains(QString(100, QLatin1Char('^')) + QStringLiteral("x")));
  EXPECT_EQ(tex.count(QStringLiteral("<sup>")), kMaxReplyDepth);
  // HTML and SVG elements: tags past the limit go, start and end alike, the text stays.
  const QString svg = QStringLiteral("<svg>") + QStringLiteral("<g>").repeated(5000) +
                      QStringLiteral("<text>t</text>") + QStringLiteral("</g>").repeated(5000) +
                      QStringLiteral("</svg>");
  const QString capped = capElementDepth(svg, kMaxReplyDepth);
  EXPECT_EQ(capped.count(QStringLiteral("<g>")), kMaxReplyDepth - 1);
  EXPECT_EQ(capped.count(QStringLiteral("</g>")), kMaxReplyDepth - 1);
  EXPECT_TRUE(capped.contains(QStringLiteral(">t<")));
  EXPECT_TRUE(capped.endsWith(QStringLiteral("</svg>")));
  const QString shallow = QStringLiteral("<p>a<br>b<img src=x/></p>");
  EXPECT_EQ(capElementDepth(shallow, 2), shallow);
}

TEST(HostileReply, EachRendersInTheRealListAndTheListStaysUsable) {
  corvelle::test::TempHome home;
  resetSessionForTesting();
  struct Case {
    const char* name;
    std::function<QString()> text;
    bool drawnInParts = false;  // too long to be laid out whole for one frame
  };
  const Case cases[] = {
      {"1,500 nested list markers", [] { return QStringLiteral("- ").repeated(1500) + QStringLiteral("x"); }},
      {"20,000 carets in a formula", texCase},
      {"100 nested quotes", [] { return QStringLiteral("> ").repeated(100) + QStringLiteral("deep"); }},
      {"10,000 nested emphasis runs",
       [] { return QStringLiteral("*a ").repeated(10000) + QStringLiteral("b") + QString(10000, QLatin1Char('*')); }},
      {"a 1 MB code block", codeCase},
      {"a 10,000-row table", tableCase},
      {"a 5 MB single line", [] { return QStringLiteral("word ").repeated(1024 * 1024); }, true},
      {"a 5 MB line in bold",
       [] { return QStringLiteral("**") + QStringLiteral("word ").repeated(1024 * 1024) + QStringLiteral("end**"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Watchdog watchdog(c.name, std::chrono::minutes(5));
    QElapsedTimer clock;
    clock.start();
    ChatFrame chat;
    auto& list = messages();
    list = {reply(QStringLiteral("hostile"), c.text())};
    chat.model.sync(list);
    const QImage first = chat.frame();
    EXPECT_TRUE(hasInk(first));
    MessageItem* item = itemShowing(QStringLiteral("hostile"));
    ASSERT_TRUE(item);
    EXPECT_GT(item->height(), 20);
    // A text too long for one frame is drawn part by part: the parts in view at once, the
    // others while the list answers, each at its own height in the end.
    const qint64 firstFrameMs = clock.elapsed();
    const auto views = item->findChildren<TextBlockView*>();
    const auto codeViews = item->findChildren<HighlightedCodeView*>();
    const auto anyPending = [&] {
      return std::any_of(views.begin(), views.end(), [](auto* v) { return v->isPending(); }) ||
             std::any_of(codeViews.begin(), codeViews.end(), [](auto* v) { return v->isPending(); });
    };
    if (c.drawnInParts) {
      EXPECT_GT(views.size(), 10);
      EXPECT_TRUE(anyPending());
    }
    // A long code block goes in piece by piece too, each turn of the loop a short one.
    if (QByteArray(c.name).contains("code block")) EXPECT_TRUE(anyPending());
    qint64 longestTurnMs = 0;
    while (anyPending()) {
      QElapsedTimer turn;
      turn.start();
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
      chat.frame();
      longestTurnMs = std::max(longestTurnMs, turn.elapsed());
    }
    QApplication::processEvents();
    chat.frame();
    for (auto* view : views) EXPECT_EQ(view->height(), view->heightForWidth(view->width()));
    // The row is as tall as the item came to be: no band left over from an estimate.
    EXPECT_GE(chat.view.rowRect(0).height(), item->height());
    EXPECT_LT(chat.view.rowRect(0).height(), item->height() + 100);
    // Its text views show all of their text: none scrolls inside the row.
    for (auto* text : item->findChildren<QTextBrowser*>()) EXPECT_EQ(text->verticalScrollBar()->maximum(), 0);
    // The reply keeps its actions, and the list goes on: scrolled to its top and a new message.
    EXPECT_TRUE(item->findChild<QToolButton*>(QStringLiteral("actionCopy")));
    chat.view.verticalScrollBar()->setValue(0);
    EXPECT_TRUE(hasInk(chat.frame()));
    list.prepend(reply(QStringLiteral("after"), QStringLiteral("Still here.")));
    chat.model.sync(list);
    chat.view.scrollToBottom();
    chat.frame();
    EXPECT_TRUE(chat.view.viewport()->rect().intersects(chat.view.rowRect(chat.model.rowCount() - 1)));
    list.clear();
    // For the reader of the log, never judged.
    std::fprintf(stderr, "%s: %lld ms, first frame %lld ms, longest later turn %lld ms\n", c.name,
                 static_cast<long long>(clock.elapsed()), static_cast<long long>(firstFrameMs),
                 static_cast<long long>(longestTurnMs));
  }
}

TEST(HostileReply, ReplyOfOnlyCodeOrAPreviewShowsWithItsActions) {
  corvelle::test::TempHome home;
  resetSessionForTesting();
  const QString svg = QStringLiteral(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"60\"><rect width=\"120\" height=\"60\" "
      "fill=\"#4285f4\"/></svg>");
  const QString cases[] = {
      QStringLiteral("```python\nprint('only code')\nprint('two lines')\n```"),
      QStringLiteral("```html\n<h3>Only a page</h3><p>and a line</p>\n```"),
      QStringLiteral("```svg\n") + svg + QStringLiteral("\n```"),
      QStringLiteral("```\n") + svg + QStringLiteral("\n```"),
  };
  for (const QString& text : cases) {
    SCOPED_TRACE(text.toStdString());
    ChatFrame chat;
    auto& list = messages();
    ChatMessage question;
    question.id = QStringLiteral("q");
    question.authorId = user().id;
    question.createdAt = QDateTime::fromMSecsSinceEpoch(1699999990000LL);
    question.text = QStringLiteral("Show me");
    list = {reply(QStringLiteral("only"), text), question};
    chat.model.sync(list);
    const QImage frame = chat.frame();
    MessageItem* item = itemShowing(QStringLiteral("only"));
    ASSERT_TRUE(item);
    auto* copy = item->findChild<QToolButton*>(QStringLiteral("actionCopy"));
    auto* regenerate = item->findChild<QToolButton*>(QStringLiteral("actionRegenerate"));
    ASSERT_TRUE(copy);
    ASSERT_TRUE(regenerate);
    // The item is laid out at its full height: the block and the actions below it lie inside.
    const QRect copyRect(copy->mapTo(item, QPoint(0, 0)), copy->size());
    EXPECT_TRUE(copy->isVisibleTo(item));
    EXPECT_TRUE(item->rect().contains(copyRect)) << copyRect.y() << " " << item->height();
    EXPECT_GT(copyRect.top(), 30);
    // The row is that tall in the list and its picture has the block and the actions.
    const int row = chat.model.rowCount() - 1;
    const QRect rowRect = chat.view.rowRect(row);
    EXPECT_GE(rowRect.height(), item->height());
    int inkRows = 0;
    for (int y = std::max(0, rowRect.top()); y < std::min(frame.height(), rowRect.bottom()); y += 4) {
      bool ink = false;
      for (int x = 0; x < frame.width() && !ink; x += 3) ink = frame.pixel(x, y) != QColor(Qt::white).rgb();
      inkRows += ink;
    }
    EXPECT_GT(inkRows, 8);
    // The copy action copies the reply.
    QApplication::clipboard()->clear();
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), text);
    list.clear();
  }
}

TEST(RichRows, AnItemThatChangesByItselfIsMeasuredAndDrawnAgain) {
  // Kept items live off screen, each on its own: a change made inside one (its chrome
  // rebuilt, code output arriving) must still reach its row.
  corvelle::test::TempHome home;
  resetSessionForTesting();
  ChatFrame chat;
  auto& list = messages();
  list = {reply(QStringLiteral("second"), QStringLiteral("The second reply.")),
          reply(QStringLiteral("first"), QStringLiteral("The first reply."))};
  chat.model.sync(list);
  const QImage before = chat.frame();
  MessageItem* item = itemShowing(QStringLiteral("first"));
  ASSERT_TRUE(item);
  auto* chrome = item->findChild<QWidget*>(QStringLiteral("messageChrome"));
  ASSERT_TRUE(chrome);
  const QRect rowBefore = chat.view.rowRect(0);
  chrome->hide();
  QApplication::processEvents();
  const QImage after = chat.frame();
  // The row lost its action row: shorter, and its picture changed.
  EXPECT_LT(chat.view.rowRect(0).height(), rowBefore.height());
  EXPECT_NE(before.copy(rowBefore), after.copy(rowBefore));
  list.clear();
}

TEST(RichRows, AStreamedPieceRedrawsWhatItChanged) {
  // A streamed piece redraws only the rows below what it changed: every frame must match the
  // same list drawn again in full (after a change of width), while a code block grows line by
  // line (cut inside a line), its header gains its download action, text follows it and a
  // second block starts.
  corvelle::test::TempHome home;
  resetSessionForTesting();
  QString text = QStringLiteral("An opening paragraph of the reply.\n\n```python\n");
  for (int i = 0; i < 60; ++i) text += QStringLiteral("def step_%1(v):\n    return [x * %1 for x in v]  # %1\n").arg(i);
  text += QStringLiteral("```\n\nA paragraph after the code.\n\n```js\nconst a = 1;\nconsole.log(a);\n```\n");
  ChatFrame chat;
  auto& list = messages();
  const int pieces = 24;
  for (int i = 1; i <= pieces; ++i) {
    const QString shown = text.left(text.size() * i / pieces);
    SCOPED_TRACE(shown.right(30).toStdString());
    list = {reply(QStringLiteral("r"), shown)};
    chat.model.sync(list);
    const QImage piece = chat.frame();
    chat.view.resize(901, 700);
    chat.frame();
    chat.view.resize(900, 700);
    EXPECT_TRUE(piece == chat.frame()) << "piece " << i;
  }
  list.clear();
}
