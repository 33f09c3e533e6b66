/*
 * Checks slash commands at three depths: the handler on a small private registry, the app's own
 * commands through the shared handler, and the whole path from the composer through the suggestion
 * overlay to the routes. A typed line is either recognised and run as a command, with its result
 * shown in a snack bar, or sent on as an ordinary message. The tests share process-wide state
 * (session, preferences, command registry, language), which the fixture resets around them.
 * ColumnHost records snack bars and sent texts, so a test can tell which way a line went.
 */
#include "skills/slash_commands.h"
#include "chat_session/session_state.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "conversation/ui/chat_column.h"
#include "conversation/ui/message_input_area.h"
#include "conversation/ui/slash_command_overlay.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"
#include "skills/slash_command_handler.h"
#include "skills/slash_command_registry.h"
#include "skills/ui/slash_command_routes.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::resultOf;
using corvelle::test::waitUntil;

namespace {

// Builds a command whose result message is the argument text it was given, so a test can see
// exactly what the handler passed on.
SlashCommand command(const QString& name, QStringList aliases = {}) {
  SlashCommand c;
  c.name = name;
  c.aliases = std::move(aliases);
  c.handler = [](SlashCommandContext, QString args) -> QCoro::Task<SlashCommandResult> {
    co_return SlashCommandResult{true, args, false};
  };
  return c;
}

ChatMessage text(const QString& id, const ChatUser& author, const QString& body) {
  ChatMessage m;
  m.id = id;
  m.authorId = author.id;
  m.text = body;
  return m;
}

QStringList names(const QList<SlashCommand>& commands) {
  QStringList out;
  for (const auto& c : commands) out << c.name;
  return out;
}

// Waits for the handler's coroutine and returns its result, so the tests read like synchronous
// code. A caller that gives no context runs the command with an empty one.
SlashCommandResult run(SlashCommandHandler& handler, const QString& line, SlashCommandContext context = {}) {
  return resultOf(handler.execute(std::move(context), line));
}

struct SlashCommandsTest : ::testing::Test {
  corvelle::test::TempHome home;
  // The shared registry starts empty here. A test that needs the app's commands has to register
  // them, either with initializeSlashCommands or by building a ColumnHost.
  void SetUp() override {
    resetSessionForTesting();
    Preferences::setPrefix(QStringLiteral("ollama."));
    session().sharedPrefs = &Preferences::instance();
    SlashCommandRegistry::instance().resetForTesting();
  }
  void TearDown() override {
    // The language is process-wide, and some tests switch it to German or Arabic. Going back to
    // English keeps the message texts compared in later tests valid.
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    SlashCommandRegistry::instance().resetForTesting();
    resetSessionForTesting();
  }
};

}  // namespace

TEST_F(SlashCommandsTest, RecognisesSuggestsAndRunsCommands) {
  // A registry of the test's own keeps the expected lists down to the three commands registered
  // here.
  SlashCommandRegistry registry;
  registry.registerCommand(command(QStringLiteral("alpha"), {QStringLiteral("al")}));
  registry.registerCommand(command(QStringLiteral("beta")));
  auto boom = command(QStringLiteral("boom"));
  boom.handler = [](SlashCommandContext, QString) -> QCoro::Task<SlashCommandResult> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is then raised through the awaited task and not by the plain call.
    throw std::runtime_error("kaput");
    co_return SlashCommandResult{};
  };
  registry.registerCommand(boom);
  SlashCommandHandler handler(registry);

  // A command is recognised by its full name or alias, in any case and with spaces around the
  // line. "/AL x" matches the alias al, while "/alp" is just a beginning and "/ alpha" has a space
  // where the name should start.
  const std::pair<const char*, bool> commands[] = {
      {"/alpha", true}, {"  /alpha some text ", true},
      {"/AL x", true},  {"/alp", false},
      {"alpha", false}, {"/ alpha", false},
      {"/", false},     {"", false},
  };
  for (const auto& [line, expected] : commands)
    EXPECT_EQ(handler.isSlashCommand(QString::fromUtf8(line)), expected) << line;

  // Suggestions match the beginning of a name: "/A" finds alpha, and " /b " is trimmed and finds
  // beta and boom. Once an argument follows, as in "/alpha x", there is nothing left to suggest.
  const std::pair<const char*, QStringList> suggestions[] = {
      {"/", {"alpha", "beta", "boom"}},
      {"/A", {"alpha"}},
      {" /b ", {"beta", "boom"}},
      {"/alpha x", {}},
      {"/zz", {}},
      {"beta", {}},
  };
  for (const auto& [line, expected] : suggestions)
    EXPECT_EQ(names(handler.getSuggestions(QString::fromUtf8(line))), expected) << line;

  // The rest of the line goes to the command; an alias runs the command it names.
  auto ran = run(handler, QStringLiteral("/al   one two  "));
  EXPECT_TRUE(ran.success);
  EXPECT_EQ(ran.message, QStringLiteral("one two"));

  struct Failure {
    const char* line;
    const char* message;
  };
  // An unknown name brings suggestions when something is close enough: "/boa" offers boom before
  // beta, although beta was registered first, and "/zzzzzz" offers nothing. A thrown exception
  // becomes a failed result carrying the exception's text.
  const Failure failures[] = {
      {"/alpah", "Unknown command: /alpah\nDid you mean: /alpha?"},
      {"/boa", "Unknown command: /boa\nDid you mean: /boom, /beta?"},
      {"/zzzzzz", "Unknown command: /zzzzzz"},
      {"/boom now", "Error executing /boom: kaput"},
  };
  for (const auto& f : failures) {
    const auto result = run(handler, QString::fromUtf8(f.line));
    EXPECT_FALSE(result.success) << f.line;
    EXPECT_TRUE(result.showMessage) << f.line;
    EXPECT_EQ(result.message, QString::fromUtf8(f.message)) << f.line;
  }
}

TEST_F(SlashCommandsTest, ThemeCommandWritesBrightnessAndAnswers) {
  initializeSlashCommands();
  struct Case {
    const char* stored;  // nullptr: never set
    const char* line;
    bool systemDark;
    const char* after;
    const char* message;
  };
  // Without an argument the command switches to the opposite of what is showing now. A stored
  // "system" is first resolved through systemPrefersDark, so system on a dark desktop gives light.
  // With nothing stored on a light desktop the result is dark. The word auto is stored as
  // "system", and an unknown word leaves the stored value alone and is quoted as typed.
  const Case cases[] = {
      {nullptr, "/theme dark", false, "dark", "Dark theme applied"},
      {"dark", "/theme LIGHT", false, "light", "Light theme applied"},
      {"dark", "/theme auto", false, "system", "System theme applied"},
      {"light", "/theme system", false, "system", "System theme applied"},
      {"dark", "/theme", false, "light", "Light theme applied"},
      {"light", "/theme", true, "dark", "Dark theme applied"},
      {"system", "/theme", true, "light", "Light theme applied"},
      {nullptr, "/theme", false, "dark", "Dark theme applied"},
      {"light", "/theme Blue", false, "light", "Unknown theme: Blue. Use dark, light, or system."},
  };
  auto& prefs = Preferences::instance();
  for (const auto& c : cases) {
    const QString key = QStringLiteral("brightness");
    // The preference outlives a loop turn, so a case that needs it unset must remove what the case
    // before it stored.
    if (c.stored)
      prefs.setString(key, QString::fromUtf8(c.stored));
    else
      prefs.remove(key);
    int applied = 0;
    SlashCommandContext context;
    context.systemPrefersDark = [&c]() { return c.systemDark; };
    context.themeChanged = [&applied]() { ++applied; };
    const auto result = run(slashCommandHandler(), QString::fromUtf8(c.line), context);
    // The expected message also tells whether the case is a success: those ending in "applied"
    // must succeed and report one theme change, and the "Unknown theme" case must fail and report
    // none.
    const bool changed = QString::fromUtf8(c.message).endsWith(QStringLiteral("applied"));
    // The fallback "none" is not a theme name, so a missing key cannot pass for a stored value.
    EXPECT_EQ(prefs.getString(key, QStringLiteral("none")), QString::fromUtf8(c.after)) << c.line;
    EXPECT_EQ(result.message, QString::fromUtf8(c.message)) << c.line;
    EXPECT_TRUE(result.showMessage) << c.line;
    EXPECT_EQ(result.success, changed) << c.line;
    EXPECT_EQ(applied, changed ? 1 : 0) << c.line;
  }
}

// A command's own failure reads in the interface language, inside the translated sentence.
TEST_F(SlashCommandsTest, ThemeFailuresAreTranslated) {
  initializeSlashCommands();
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  // With no preferences in the session and none in the context, the command has nowhere to store
  // the choice. The second half passes them through the context instead, to get past this failure
  // and reach the next one.
  session().sharedPrefs = nullptr;
  EXPECT_EQ(run(slashCommandHandler(), QStringLiteral("/theme dark")).message,
            QStringLiteral("Fehler beim Ausführen von /theme: die Einstellungen sind nicht geöffnet"));
  // A folder where the preferences file belongs: the choice cannot be stored.
  QFile::remove(home.file(QStringLiteral("preferences.json")));
  // The file has to be removed first, since mkpath cannot create a folder where a file of that
  // name exists. The folder inside makes sure that preferences.json itself is a folder, and one
  // that is not empty.
  ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("preferences.json/blocker"))));
  SlashCommandContext context;
  context.prefs = &Preferences::instance();
  const auto result = run(slashCommandHandler(), QStringLiteral("/theme light"), context);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message,
            QStringLiteral("Fehler beim Ausführen von /theme: das Design konnte nicht gespeichert werden"));
}

TEST_F(SlashCommandsTest, RegenerateRefusesOrTakesBackTheLastExchangeAndSearchHighlights) {
  initializeSlashCommands();
  auto& handler = slashCommandHandler();
  // Runs /regenerate in the state set up just before the call and expects a visible failure with
  // this text. The calls below go through the reasons in turn: no messages, no user message, and a
  // reply still running.
  auto refusal = [&](const char* expected) {
    const auto result = run(handler, QStringLiteral("/regenerate"));
    EXPECT_FALSE(result.success) << expected;
    EXPECT_TRUE(result.showMessage) << expected;
    EXPECT_EQ(result.message, QString::fromUtf8(expected));
  };
  refusal("No messages to regenerate");
  messages() = {text(QStringLiteral("a1"), assistant(), QStringLiteral("Hello there"))};
  refusal("No user message found to regenerate");
  // The list is newest first, so prepending adds later messages. After these two lines it reads
  // a2, u1, a1, which is an answer, its question and an older greeting.
  messages().prepend(text(QStringLiteral("u1"), user(), QStringLiteral("What is TWO plus two?")));
  messages().prepend(text(QStringLiteral("a2"), assistant(), QStringLiteral("Four, two and two.")));
  session().replyIdle = false;
  refusal("Please wait for current response to complete");
  EXPECT_EQ(messages().size(), 3);  // a refusal changes nothing
  session().replyIdle = true;

  // Search: the newest message containing the text, in any case.
  int refreshed = 0;
  // Takes the main screen's place: it applies the update at once, as the highlight may be set
  // inside it, and counts the refreshes.
  session().mainScreenRefresh = [&refreshed](std::function<void()> update) {
    if (update) update();
    ++refreshed;
  };
  auto found = run(handler, QStringLiteral("/search TWO"));
  EXPECT_TRUE(found.success);
  EXPECT_FALSE(found.showMessage);
  // Both a2 and u1 contain the word, and a2 wins because it is newer. The query is kept in lower
  // case, "two" for the typed "TWO".
  EXPECT_EQ(session().findHighlightMessageId, QStringLiteral("a2"));
  EXPECT_EQ(session().findHighlightQuery, QStringLiteral("two"));
  EXPECT_EQ(refreshed, 1);
  found = run(handler, QStringLiteral("/search plus"));
  EXPECT_EQ(session().findHighlightMessageId, QStringLiteral("u1"));
  const auto missing = run(handler, QStringLiteral("/search seven"));
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.message, QStringLiteral("No message contains \"seven\""));
  // A search that finds nothing leaves the earlier highlight in place, here still on u1 from the
  // search for "plus".
  EXPECT_EQ(session().findHighlightMessageId, QStringLiteral("u1"));

  const auto again = run(handler, QStringLiteral("/regenerate"));
  EXPECT_TRUE(again.success);
  EXPECT_FALSE(again.showMessage);
  // The command does not send anything itself. It removes the newest exchange and returns the
  // user's text behind a marker, which the caller has to turn into a new turn.
  EXPECT_EQ(again.message, QStringLiteral("__REGENERATE__:What is TWO plus two?"));
  // Both a2 and u1 are gone and just the older greeting a1 stays. The size is asserted first
  // because front() needs a list that is not empty.
  ASSERT_EQ(messages().size(), 1);
  EXPECT_EQ(messages().front().id, QStringLiteral("a1"));
}

namespace {

// The main screen's three slots around a real chat column, with the slash-command routes
// wired as the shell wires them and a send route that records what reaches the model.
class ColumnHost : public QWidget, public SnackBarHost {
 public:
  QStringList snacks;
  QStringList sent;
  // Members are destroyed before the QWidget base deletes its child widgets, so the chat column
  // goes while the slots it was given still exist.
  std::unique_ptr<ChatColumn> chat;
  void showSnackBar(const QString& text, int, const QString&, std::function<void()>) override { snacks << text; }

  // The slots need their layouts before ChatColumn receives them. The list takes the spare height
  // through its stretch of 1, and the composer keeps the height it asks for.
  ColumnHost() {
    auto* root = new QVBoxLayout(this);
    auto* column = new QWidget(this);
    auto* c = new QVBoxLayout(column);
    auto* list = new QWidget(column);
    new QVBoxLayout(list);
    auto* composer = new QWidget(column);
    new QVBoxLayout(composer);
    c->addWidget(list, 1);
    c->addWidget(composer);
    root->addWidget(column);
    resize(900, 600);
    chat = std::make_unique<ChatColumn>(this, column, list, composer);
    installSlashCommandRoutes(*chat, SlashCommandContext{});
    // Set after the slash-command routes are installed, so the recording route is the one in
    // place. It adds nothing to messages(), which lets a test see exactly what a command took
    // away.
    chat->router().routes().send = [this](QString text, std::optional<QString>) -> QCoro::Task<> {
      sent << text;
      co_return;
    };
    // A child widget counts as visible only when its window is shown, so the tests on the
    // overlay's visibility depend on this.
    show();
    chat->refresh();
  }
  void type(const QString& line) { findChild<QPlainTextEdit*>(QStringLiteral("composerField"))->setPlainText(line); }
  // Calls the composer's send directly and presses no key, so the overlay's handling of Enter
  // plays no part here.
  void send(const QString& line) {
    type(line);
    chat->composer()->sendCurrent();
  }
  // Gives null until the overlay has been built, so callers check the pointer before using it.
  SlashCommandOverlay* overlay() { return findChild<SlashCommandOverlay*>(QStringLiteral("slashCommandOverlay")); }
};

// A picture of a widget when CORVELLE_SCREENSHOTS names a folder.
void shoot(QWidget* widget, const char* name) {
  const QString folder = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  // Pending layout and paint events are handled first, so the picture shows the widget in its
  // current state.
  QApplication::processEvents();
  widget->grab().save(QDir(folder).filePath(QString::fromUtf8(name) + QStringLiteral(".png")));
}

}  // namespace

TEST_F(SlashCommandsTest, ChatColumnRunsCommandsInsteadOfSendingThem) {
  ColumnHost host;
  // The overlay is built when it first has suggestions to show.
  EXPECT_TRUE(!host.overlay() || !host.overlay()->isVisible());

  host.type(QStringLiteral("/"));
  auto* overlay = host.overlay();
  ASSERT_NE(overlay, nullptr);
  ASSERT_TRUE(overlay->isVisible());
  // A lone slash lists the whole set of registered commands. This number has to change along with
  // the commands the app registers.
  EXPECT_EQ(overlay->suggestions().size(), 23);
  shoot(&host, "slash_overlay");
  host.type(QStringLiteral("/TH"));
  ASSERT_EQ(overlay->suggestions().size(), 1);
  EXPECT_EQ(overlay->suggestions()[0].name, QStringLiteral("theme"));
  EXPECT_EQ(overlay->suggestions()[0].description, QStringLiteral("Switch between dark, light and system theme"));
  host.type(QStringLiteral("hello"));
  EXPECT_FALSE(overlay->isVisible());

  host.send(QStringLiteral("/theme dark"));
  // The command finishes asynchronously, and the snack bar is the sign that it has. Checking right
  // after the send could be too early.
  ASSERT_TRUE(waitUntil([&host]() { return !host.snacks.isEmpty(); }));
  EXPECT_EQ(host.snacks, QStringList{QStringLiteral("Dark theme applied")});
  EXPECT_TRUE(host.sent.isEmpty());
  EXPECT_EQ(Preferences::instance().getString(QStringLiteral("brightness"), {}), QStringLiteral("dark"));
  EXPECT_FALSE(overlay->isVisible());

  // A command that fails keeps what was typed in the box.
  host.send(QStringLiteral("/theme blue"));
  ASSERT_TRUE(waitUntil([&host]() { return host.snacks.size() == 2; }));
  EXPECT_EQ(host.snacks.last(), QStringLiteral("Unknown theme: blue. Use dark, light, or system."));
  EXPECT_EQ(host.chat->composer()->text(), QStringLiteral("/theme blue"));
  // Brings the list back to one entry, so that the later wait for a size of 2 really waits for the
  // picked suggestion's snack bar.
  host.snacks.removeLast();
  host.type(QString());

  // A word that names no command is an ordinary message.
  host.send(QStringLiteral("/nope"));
  ASSERT_TRUE(waitUntil([&host]() { return !host.sent.isEmpty(); }));
  EXPECT_EQ(host.sent, QStringList{QStringLiteral("/nope")});

  // A picked suggestion runs with no arguments: /theme switches from dark to light.
  host.type(QStringLiteral("/the"));
  auto* pick = overlay->findChild<QPushButton*>(QStringLiteral("slashSuggestion_theme"));
  ASSERT_NE(pick, nullptr);
  // The first command stored dark, and the failed "/theme blue" did not change it. A pick without
  // arguments therefore switches to light.
  pick->click();
  ASSERT_TRUE(waitUntil([&host]() { return host.snacks.size() == 2; }));
  EXPECT_EQ(host.snacks.last(), QStringLiteral("Light theme applied"));
  EXPECT_FALSE(overlay->isVisible());

  // /regenerate sends the taken-back user text again as a new turn.
  messages() = {text(QStringLiteral("a1"), assistant(), QStringLiteral("4")),
                text(QStringLiteral("u1"), user(), QStringLiteral("2+2?"))};
  host.chat->refresh();
  host.send(QStringLiteral("/regenerate"));
  // The first sent text is "/nope" from above, and the second is the question that /regenerate
  // took back.
  ASSERT_TRUE(waitUntil([&host]() { return host.sent.size() == 2; }));
  EXPECT_EQ(host.sent.last(), QStringLiteral("2+2?"));
  EXPECT_TRUE(messages().isEmpty());
}

// The list follows the composer's keys: Up and Down move the highlight, Tab completes, Enter
// runs the highlighted command, Escape closes; a row's menu runs or completes it.
TEST_F(SlashCommandsTest, OverlayKeysDriveTheListFromTheComposer) {
  ColumnHost host;
  auto* field = host.findChild<QPlainTextEdit*>(QStringLiteral("composerField"));
  ASSERT_NE(field, nullptr);
  // The keys go to the composer field, which keeps the focus while the overlay reacts to them.
  field->setFocus();
  host.type(QStringLiteral("/s"));
  auto* overlay = host.overlay();
  ASSERT_NE(overlay, nullptr);
  ASSERT_TRUE(overlay->isVisible());
  EXPECT_EQ(overlay->selectedName(), QStringLiteral("settings"));
  QTest::keyClick(field, Qt::Key_Down);
  QTest::keyClick(field, Qt::Key_Down);
  // Two steps down from settings in the first row reach search in the third. The three steps up
  // that follow go to the second row, the first row and then around to the last.
  EXPECT_EQ(overlay->selectedName(), QStringLiteral("search"));
  shoot(&host, "slash_overlay_keys");
  QTest::keyClick(field, Qt::Key_Up);
  QTest::keyClick(field, Qt::Key_Up);
  QTest::keyClick(field, Qt::Key_Up);  // wraps to the last row
  EXPECT_EQ(overlay->selectedName(), QStringLiteral("skill"));
  QTest::keyClick(field, Qt::Key_Tab);
  // The completed text ends with a space, ready for an argument, and the command has not run yet.
  EXPECT_EQ(host.chat->composer()->text(), QStringLiteral("/skill "));
  EXPECT_FALSE(overlay->isVisible());

  // A new list highlights its first row again; Escape closes it and the text stays.
  host.type(QStringLiteral("/d"));
  ASSERT_TRUE(overlay->isVisible());
  EXPECT_EQ(overlay->suggestions().size(), 2);
  EXPECT_EQ(overlay->suggestions()[0].alias, QStringLiteral("dark"));
  // Moves the highlight off the first row, so that index 0 after the next text shows a real reset
  // and not just the starting value.
  QTest::keyClick(field, Qt::Key_Down);
  host.type(QStringLiteral("/th"));
  EXPECT_EQ(overlay->selectedIndex(), 0);
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_EQ(host.chat->composer()->text(), QStringLiteral("/th"));

  // Enter runs the highlighted command, not the partial word.
  Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  host.type(QStringLiteral("/the"));
  ASSERT_TRUE(overlay->isVisible());
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&host]() { return !host.snacks.isEmpty(); }));
  EXPECT_EQ(host.snacks.last(), QStringLiteral("Dark theme applied"));
  // "/the" names no command and would have gone out as a message. An empty list shows that Enter
  // took the highlighted row.
  EXPECT_TRUE(host.sent.isEmpty());

  // The menu key opens the row's menu; Complete puts the command in the box.
  host.type(QStringLiteral("/rec"));
  ASSERT_TRUE(overlay->isVisible());
  auto* row = overlay->findChild<QPushButton*>(QStringLiteral("slashSuggestion_recall"));
  ASSERT_NE(row, nullptr);
  QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(4, 4));
  QApplication::sendEvent(row, &menuKey);
  QMenu* menu = nullptr;
  // The menu is looked up again on each check, because it may not exist yet when the event
  // returns.
  ASSERT_TRUE(waitUntil([&]() {
    menu = overlay->findChild<QMenu*>(QStringLiteral("slashSuggestionMenu"));
    return menu && menu->isVisible();
  }));
  ASSERT_EQ(menu->actions().size(), 2);
  // Triggers the second action, which completes the command. It gives the same text form as Tab,
  // with the space at the end.
  menu->actions().at(1)->trigger();
  EXPECT_EQ(host.chat->composer()->text(), QStringLiteral("/recall "));
}

namespace {

// Copies the current app theme into the chat column's own colour set, so AppTheme::apply has to
// run first. QColor::fromRgba keeps the alpha value, which the plain QColor constructor from a
// QRgb would drop.
ChatColumnTheme appColumnTheme() {
  const auto& theme = AppTheme::current();
  const auto& sc = theme.scheme;
  ChatColumnTheme t;
  t.dark = theme.dark;
  t.surface = QColor::fromRgba(sc.surface);
  t.onSurface = QColor::fromRgba(sc.onSurface);
  t.onSurfaceVariant = QColor::fromRgba(sc.onSurfaceVariant);
  t.primary = QColor::fromRgba(sc.primary);
  t.surfaceContainerHigh = QColor::fromRgba(sc.surfaceContainerHigh);
  t.surfaceContainerHighest = QColor::fromRgba(sc.surfaceContainerHighest);
  t.outline = QColor::fromRgba(sc.outline);
  return t;
}

// Closes the next dialog the command opens with Escape, first taking its picture.
void escapeNextDialog(const QString& shot) {
  // Must be called before the command runs, because a modal dialog holds the caller until it is
  // closed. The timer fires inside the dialog's event loop. If no dialog is open after 50
  // milliseconds, nothing is pressed.
  QTimer::singleShot(50, [shot]() {
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog) return;
    const QString folder = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
    if (!folder.isEmpty()) dialog->grab().save(QDir(folder).filePath(shot + QStringLiteral(".png")));
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
}

}  // namespace

// The list and each command's dialog in light, dark and Arabic; Escape closes every dialog.
TEST_F(SlashCommandsTest, CommandDialogsCloseWithEscapeInEveryLook) {
  // A failed ASSERT leaves the test early, and the destructor still undoes the look. The
  // preference is removed before the theme is applied again, so the theme is worked out without
  // it.
  struct Restore {
    ~Restore() {
      Preferences::instance().remove(QStringLiteral("brightness"));
      AppTheme::apply();
      QApplication::setLayoutDirection(Qt::LeftToRight);
    }
  } restore;
  for (const auto& [name, dark, locale] :
       {std::tuple{"light", false, "en"}, std::tuple{"dark", true, "en"}, std::tuple{"arabic", false, "ar"}}) {
    const QString look = QString::fromLatin1(name);
    Preferences::instance().setString(QStringLiteral("brightness"),
                                      dark ? QStringLiteral("dark") : QStringLiteral("light"));
    // The stored brightness must be in place before the theme is applied, and theme, language and
    // direction before the host is built, so its widgets are created in the right look.
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(locale)));
    QApplication::setLayoutDirection(look == QLatin1String("arabic") ? Qt::RightToLeft : Qt::LeftToRight);
    ColumnHost host;
    host.chat->setTheme(appColumnTheme());
    host.type(QStringLiteral("/"));
    ASSERT_TRUE(host.overlay() && host.overlay()->isVisible());
    shoot(&host, ("slash_overlay_" + look.toStdString()).c_str());
    host.type(QString());

    // Set up anew for each look, so the commands have an exchange to work on and the count of 2
    // below has a fixed starting point.
    messages() = {text(QStringLiteral("a1"), assistant(), QStringLiteral("Four.")),
                  text(QStringLiteral("u1"), user(), QStringLiteral("2+2?"))};
    session().currentChatUuid = QStringLiteral("open");
    for (const char* command : {"help", "stats", "export", "delete", "rename", "search"}) {
      const QString line = QStringLiteral("/") + QString::fromLatin1(command);
      escapeNextDialog(QStringLiteral("slash_%1_%2").arg(QString::fromLatin1(command), look));
      // Calls the route directly to get the command's outcome, which going through the composer
      // would not return.
      const auto outcome = resultOf(host.chat->router().routes().runSlashCommand(line));
      EXPECT_FALSE(QApplication::activeModalWidget()) << command;
      // A closed question or dialog changes nothing.
      EXPECT_EQ(messages().size(), 2) << command;
      // A dismissed delete question must report failure. For the other commands the outcome is
      // left open, and just the closed dialog and the unchanged messages are checked.
      if (QString::fromLatin1(command) == QLatin1String("delete")) EXPECT_FALSE(outcome.success);
    }
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}
