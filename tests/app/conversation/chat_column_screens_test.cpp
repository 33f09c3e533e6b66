// Screens of the chat column with replies rendered as the app renders them, in light, dark
// and Arabic: each is checked for what goes wrong first (rows that overlap, a light page in
// the dark theme, bubbles on the wrong side). With CORVELLE_SCREENSHOT_DIR set, the PNGs land
// there for a person to look at.

#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "conversation/attachment_context.h"
#include "conversation/ui/chat_list_view.h"
#include "conversation/ui/message/rich_message_painter.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/main_app.h"
#include "shell/themes/app_theme.h"

#include <QApplication>
#include <QDir>
#include <QScrollBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;

namespace {

// Fills the list newest first, as the chat keeps it. Counting down while appending puts the
// highest index in front. Even indexes are the user's and odd ones the assistant's, which matches
// the order of questions and answers in the four texts.
void fillChat(int n) {
  static const QStringList texts{
      QStringLiteral("How do I keep my sourdough starter alive while I travel for two weeks?"),
      QStringLiteral("Feed it, let it rise for an hour, then put it in the fridge. A strong starter survives two weeks "
                     "cold; when you are back, discard half and feed it twice a day until it doubles again."),
      QStringLiteral("Thanks!"),
      QStringLiteral("You're welcome. Keep the jar loosely covered so gas can escape."),
  };
  auto& list = messages();
  list.clear();
  for (int i = n - 1; i >= 0; --i) {
    ChatMessage m;
    m.id = QStringLiteral("s%1").arg(i);
    m.authorId = i % 2 ? assistant().id : user().id;
    // Messages lie 400 seconds apart: with n = 300, index 299 is 400 seconds old and index 0 is
    // 120,000 seconds, about 33 hours, so the chat spans more than one day.
    m.createdAt = QDateTime::currentDateTime().addSecs(-(n - i) * 400);
    m.text = texts.at(i % texts.size());
    list << m;
  }
}

// The newest messages: what a reply can hold, so every block kind is on screen.
void addRichReplies() {
  // Each message is prepended, so r3 ends up as the newest. All three share one time, and only
  // their place in the list orders them.
  auto& list = messages();
  const QDateTime now = QDateTime::currentDateTime();
  const auto add = [&](const QString& id, bool fromUser, const QString& text, QVariantMap meta = {}) {
    ChatMessage m;
    m.id = id;
    m.authorId = fromUser ? user().id : assistant().id;
    m.createdAt = now;
    m.text = text;
    m.metadata = std::move(meta);
    list.prepend(m);
  };
  add(QStringLiteral("r1"), true,
      QStringLiteral("Can you plan the feeding, with a table and the code for a reminder?"));
  // Heading, numbered list with nested bullets, table, code block, quote and a wrapping paragraph,
  // so that each of these is measured and painted.
  const QString reply = QStringLiteral(
      "## Feeding plan\n\nKeep it simple:\n\n1. Feed before you leave\n2. Put the jar in the fridge\n   - lid loose\n"
      "   - back of the shelf\n\n| Day | Flour | Water |\n|---|---|---|\n| Monday | 50 g | 50 g |\n"
      "| Thursday | 50 g | 45 g |\n\n```python\ndef remind(day):\n    print(f\"Feed the starter on {day}\")\n```\n\n"
      "> A starter that smells of acetone is hungry, not dead.\n\nA long line that keeps going so that it has to wrap "
      "over several lines of the column: flour, water, time, warmth, patience and a clean jar are all it needs.");
  // The thinking is given twice: inline in the text and split off in the metadata, next to the
  // reply without it.
  add(QStringLiteral("r2"), false, QStringLiteral("<think>Two weeks cold is fine.</think>") + reply,
      {{QStringLiteral("thinking"), QStringLiteral("Two weeks cold is fine; say how to revive it.")},
       {QStringLiteral("response"), reply}});
  // A word with no place to break is the hard case for the bubble's width.
  add(QStringLiteral("r3"), true,
      QStringLiteral("Averyveryverylongwordwithoutanyspacesthatcannotwrapanywhereatallbutmuststayinsideitsbubble "
                     "and then some ordinary words."));
}

ChatListView* listOf(QWidget* screen) { return screen->findChild<ChatListView*>(); }

// Lightness is the mean of the strongest and weakest channel, from 0 to 1. Pure red gives 0.5, so
// a strong colour does not pass for light at the 0.8 limit.
double lightness(QRgb c) { return QColor(c).lightnessF(); }

// Rows in view follow each other without gaps or overlaps.
void expectRowsTile(ChatListView* list, const char* where) {
  // The row under the middle of the top edge is the first in view, even if partly scrolled out. A
  // negative result means that no row lies there.
  const int first = list->rowAt(QPoint(list->viewport()->width() / 2, 0));
  ASSERT_GE(first, 0) << where;
  std::vector<QRect> before;
  for (int row = first; row < list->model()->rowCount() && list->rowRect(row).top() < list->viewport()->height(); ++row)
    before.push_back(list->rowRect(row));
  ASSERT_FALSE(before.empty()) << where;
  // QRect::bottom() is the last pixel inside: a row at 0 with height 40 ends at 39, and the next
  // has to start at 40.
  for (size_t i = 1; i < before.size(); ++i) EXPECT_EQ(before[i].top(), before[i - 1].bottom() + 1) << where << i;
  // Measured afresh (a width change and back), the rows keep the heights they were painted with.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  const QSize size = list->size();
  list->resize(size.width() + 1, size.height());
  // Laid out at the wider size too; without this call the list could see the same width as before
  // and measure nothing again.
  list->layoutNow();
  list->resize(size);
  list->layoutNow();
  // Only heights are compared, as the new layout may move the rows.
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(list->rowRect(first + int(i)).height(), before[i].height()) << where << " row " << first + int(i);
}

// Share of the list's pixels that are light; the page and the text colours show in it.
double lightShare(const QImage& image) {
  // Every second pixel in both directions is enough: an area of 1280 by 800 gives 640 * 400 =
  // 256,000 samples.
  qint64 light = 0;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) light += lightness(image.pixel(x, y)) > 0.8;
  return double(light) / ((image.height() / 2) * (image.width() / 2));
}

// The event rounds let pending layout and painting finish before the picture is taken, so the
// checks that follow a call rely on it even when nothing is saved. The folder has to exist,
// because saving does not create it.
QImage shoot(QWidget& window, const QString& name) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  const QImage image = window.grab().toImage();
  if (!dir.isEmpty()) image.save(QDir(dir).filePath(name));
  return image;
}

// Only the list's visible part, so that the rest of the window does not count in the light share.
QImage listImage(ChatListView* list) { return list->viewport()->grab().toImage(); }

}  // namespace

TEST(ChatColumnScreens, LightDarkArabic) {
  corvelle::test::TempHome home;
  resetSessionForTesting();
  // As start-up does: replies render as rich text.
  RichMessagePainter::install();
  Preferences::setPrefix(QStringLiteral("ollama."));
  session().sharedPrefs = &Preferences::instance();
  // Stored before the theme is applied, so that the light pictures do not depend on the system's
  // setting.
  Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  AppTheme::resetForTesting();
  AppTheme::apply();
  auto& s = session();
  s.currentModelName = QStringLiteral("qwen2.5:7b");
  // Far more rows than fit on the screen, so the list has to scroll and the rows in view are only
  // a few of them.
  fillChat(300);
  addRichReplies();
  auto pending = std::make_shared<AttachmentContextManager>();
  pending->add(ChatAttachment(QStringLiteral("a1"), AttachmentType::Document, QStringLiteral("starter-notes.md"),
                              QStringLiteral("x")));
  pending->add(ChatAttachment(QStringLiteral("a2"), AttachmentType::WebUrl,
                              QStringLiteral("Bread baking basics - a long page title"), QStringLiteral("y"),
                              QStringLiteral("https://example.com/bread")));
  s.attachmentContext = pending;

  QWidget window;
  window.resize(1280, 800);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout hands the screen to the window, which deletes it at the end of the test.
  auto* screen = new MainApp();
  layout->addWidget(screen);
  window.show();
  // The list is looked up only after start-up has given way to the shell, for which up to 15
  // seconds are allowed.
  corvelle::test::waitUntil([screen]() { return screen->frameMode() == FrameMode::Shell; }, 15000);

  // A reply streaming in.
  ChatMessage reply;
  reply.id = QStringLiteral("streaming");
  reply.authorId = assistant().id;
  reply.createdAt = QDateTime::currentDateTime();
  reply.text = QStringLiteral("Here is a plan for the trip: first, feed the starter");
  messages().prepend(reply);
  // Marks a reply as still running. The session is changed directly, so the screen shows the new
  // state after refresh().
  s.replyIdle = false;
  screen->refresh();
  ChatListView* list = listOf(screen);
  ASSERT_NE(list, nullptr);
  shoot(window, QStringLiteral("column_light.png"));
  expectRowsTile(list, "light");
  EXPECT_GT(lightShare(listImage(list)), 0.6) << "a light page";
  // Scrolled up into the rich reply: its blocks tile too.
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() - 300);
  shoot(window, QStringLiteral("column_light_reply.png"));
  expectRowsTile(list, "light, scrolled");

  Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("dark"));
  AppTheme::apply();
  screen->refresh();
  // Undoes the scrolling of the light part, so that the same newest rows are compared in the dark
  // theme.
  list->scrollToBottom();
  shoot(window, QStringLiteral("column_dark.png"));
  expectRowsTile(list, "dark");
  const QImage darkList = listImage(list);
  // A dark page with light text on it: some light pixels, but no light blocks.
  EXPECT_LT(lightShare(darkList), 0.08);
  // The lower limit catches a list that is dark all over, with its text missing or unreadable.
  EXPECT_GT(lightShare(darkList), 0.002);
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() - 300);
  shoot(window, QStringLiteral("column_dark_reply.png"));
  EXPECT_LT(lightShare(listImage(list)), 0.08) << "the rich reply in the dark theme";

  Localization::instance().apply(QLocale(QStringLiteral("ar")));
  QEvent change(QEvent::LanguageChange);
  // Sent, not posted: the event lives on the stack and has to be handled before this call returns.
  QApplication::sendEvent(screen, &change);
  s.replyIdle = true;
  // Messages and pending attachments go first, for a picture of the empty chat; the same screen is
  // then filled again.
  messages().clear();
  s.attachmentContext.reset();
  s.currentModelName = QStringLiteral("qwen2.5:7b");
  screen->refresh();
  shoot(window, QStringLiteral("column_arabic_empty.png"));
  fillChat(40);
  addRichReplies();
  screen->refresh();
  shoot(window, QStringLiteral("column_arabic.png"));
  // Looked up again, since the language change and the empty chat may have replaced the earlier
  // list.
  list = listOf(screen);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->layoutDirection(), Qt::RightToLeft);
  expectRowsTile(list, "arabic");
  // The person's newest message sits at the end side, the left in right-to-left.
  {
    // Rows run from oldest to newest, the reverse of the message list, so the last row is r3, a
    // message of the user.
    const int row = list->model()->rowCount() - 1;
    const QRect r = list->rowRect(row);
    const QImage image = listImage(list);
    // Two pixels inside the right edge there is only page when the bubble sits at the left; this
    // colour is the measure for the scan.
    const QRgb background = image.pixel(r.right() - 2, r.center().y());
    int leftmost = -1, rightmost = -1;
    // Scans one line of pixels through the middle of the row and keeps the first and last that
    // differ from the page.
    for (int x = r.left(); x <= r.right(); ++x)
      if (image.pixel(x, r.center().y()) != background) {
        if (leftmost < 0) leftmost = x;
        rightmost = x;
      }
    ASSERT_GE(leftmost, 0);
    // The last tenth of the row must be free: in a row 800 wide starting at 0, nothing may be
    // drawn from 720 on.
    EXPECT_LT(rightmost, r.left() + r.width() * 9 / 10) << "bubble at the left";
  }
  // Language and session are shared by the whole process, so both are put back for the tests that
  // follow.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  resetSessionForTesting();
}
