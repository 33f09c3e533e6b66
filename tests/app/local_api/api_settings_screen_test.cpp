/*
 * Works the local API settings page the way a person would: it finds widgets by object name,
 * clicks or types, then compares the page with preferences, secure storage, the clipboard and live
 * HTTP replies. The page sits in a host widget that records snack bars, and its actions finish on
 * the event loop, so checks come after a wait or a turn of that loop. Tests about language, theme
 * or a stored port set that state first and then build further pages. Localization and theme
 * belong to the whole process, so local structs put them back in their destructors, even when an
 * assertion leaves early.
 */
#include "server_fixture.h"

#include "l10n/localization.h"
#include "local_api/api_http_server.h"
#include "local_api/local_api_key.h"
#include "local_api/stored_port.h"
#include "local_api/ui/screen_local_api_settings.h"
#include "shell/themes/app_theme.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QVBoxLayout>

#include <tuple>

namespace corvelle::test {
namespace {

using app::ScreenLocalApiSettings;

// Hosts the page and keeps the messages it shows.
class MessageHost : public QWidget, public app::SnackBarHost {
 public:
  // The layout installs itself on the widget and is owned by it; SetUp needs it, because it adds
  // the page through layout().
  MessageHost() { new QVBoxLayout(this); }
  // The action label and its callback are dropped. One call appends to both lists, so equal
  // positions describe the same message until a test clears one list alone.
  void showSnackBar(const QString& text, int durationMs, const QString&, std::function<void()>) override {
    messages.append(text);
    durations.append(durationMs);
  }
  QStringList messages;
  QList<int> durations;
};

// Builds one page per test on top of the running base fixture. The host owns the page, so screen
// is only a borrowed pointer.
class ApiSettingsScreenTest : public LocalApiServerTest {
 protected:
  void SetUp() override {
    LocalApiServerTest::SetUp();
    host = std::make_unique<MessageHost>();
    screen = new ScreenLocalApiSettings(host.get());
    host->layout()->addWidget(screen);
    // A new page must still be loading here: its load finishes on the event loop, which has not
    // turned since the constructor ran.
    EXPECT_TRUE(screen->isLoading());
    // An assertion, because the test bodies read fields that the load fills in.
    ASSERT_TRUE(waitUntil([&]() { return !screen->isLoading(); }));
  }
  void TearDown() override {
    // The page goes first, so it cannot outlive the server and storage state that the base fixture
    // takes down. After this screen points to nothing.
    host.reset();
    LocalApiServerTest::TearDown();
  }

  template <typename T>
  T* child(const char* name) {
    // A missing name is reported with the name itself, and the pointer returned is then null.
    auto* found = screen->findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
  }
  void click(const char* name) {
    // For push buttons only; the switches are check boxes, so tests click those directly and wait
    // for the state they expect.
    child<QPushButton>(name)->click();
    // The actions run as coroutines; let them finish.
    waitUntil(
        [&]() {
          return server().state() != LocalApiServerState::Starting && server().state() != LocalApiServerState::Stopping;
        },
        10000);
    // An action that leaves the server alone passes the wait at once, so this turn of the loop is
    // what delivers its remaining work to the page.
    QCoreApplication::processEvents();
  }
  // Asks whether the widget would show if the page did. Plain isVisible() would be false
  // throughout the tests that never show the host.
  bool shown(const char* name) { return child<QWidget>(name)->isVisibleTo(screen); }

  std::unique_ptr<MessageHost> host;
  ScreenLocalApiSettings* screen = nullptr;
};

TEST_F(ApiSettingsScreenTest, PortIsAppliedOnlyInsideItsRange) {
  EXPECT_EQ(child<QLineEdit>("portField")->text(), QString::number(port));
  struct Case {
    QString text;
    bool stored;
  };
  // Both edges and their neighbours: 1024 and 65535 are the lowest and highest ports taken, 80 and
  // 65536 fall outside, and the empty text is no number at all.
  const std::vector<Case> cases = {{"80", false}, {"1024", true}, {"65536", false}, {"", false}, {"65535", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // A known value before each case tells the outcomes apart: after "80" the preference is still
    // 5000, after "1024" it is 1024. Clearing the messages keeps an earlier refusal out of the
    // comparison.
    Preferences::instance().setInt(QStringLiteral("local_api_port"), 5000);
    host->messages.clear();
    child<QLineEdit>("portField")->setText(c.text);
    click("applyPortButton");
    EXPECT_EQ(Preferences::instance().getInt(QStringLiteral("local_api_port"), 0), c.stored ? c.text.toInt() : 5000);
    EXPECT_EQ(host->messages,
              c.stored ? QStringList() : QStringList{QStringLiteral("Port must be between 1024 and 65535")});
  }
  // The durations are not cleared between cases, so the first one belongs to the refusal of "80".
  // value(0) gives 0 instead of failing hard when nothing was recorded.
  EXPECT_EQ(host->durations.value(0), 4000);
}

TEST_F(ApiSettingsScreenTest, KeyChangesRestartARunningServer) {
  child<QCheckBox>("enableSwitch")->click();
  // The switch only begins the start; the requests below need a server that is already listening.
  ASSERT_TRUE(waitUntil([&]() { return server().state() == LocalApiServerState::Running; }));
  EXPECT_TRUE(Preferences::instance().getBool(QStringLiteral("local_api_enabled"), false));
  EXPECT_EQ(child<QLabel>("statusLabel")->text(), QStringLiteral("Running"));
  EXPECT_EQ(child<QLabel>("statusUrl")->text(), QStringLiteral("http://127.0.0.1:%1").arg(port));
  // With no key stored, a request without an Authorization header is let in. This is the baseline
  // for the 401 further down.
  EXPECT_EQ(send(request("GET", "/v1/models")).status, 200);

  click("generateKeyButton");
  // A missing entry becomes an empty string, which the length assertion then stops before its last
  // four characters are used.
  const QString key = SecureStorageManager::get(QStringLiteral("local_api_key")).value_or(QString());
  ASSERT_EQ(key.size(), 64);
  // The mask keeps only the last four characters: a key ending in 9f3a reads "sk-...9f3a".
  EXPECT_EQ(child<QLabel>("maskedKey")->text(), QStringLiteral("sk-...") + key.right(4));
  // The same bare request is now refused, which shows that the new key reached the running server
  // and not just the storage.
  EXPECT_EQ(send(request("GET", "/v1/models")).status, 401);
  EXPECT_EQ(send(request("GET", "/v1/models", bearer(key))).status, 200);
  // The key shows masked everywhere on the page.
  for (auto* label : screen->findChildren<QLabel*>()) EXPECT_FALSE(label->text().contains(key));

  click("removeKeyButton");
  // The optional itself must be empty: removing the key deletes the entry, it does not store an
  // empty string.
  EXPECT_FALSE(SecureStorageManager::get(QStringLiteral("local_api_key")));
  // Without a key the server is open again, so the removal took effect on the running server as
  // well.
  EXPECT_EQ(send(request("GET", "/v1/models")).status, 200);

  child<QCheckBox>("enableSwitch")->click();
  ASSERT_TRUE(waitUntil([&]() { return server().state() == LocalApiServerState::Stopped; }));
  EXPECT_EQ(child<QLabel>("statusLabel")->text(), QStringLiteral("Stopped"));
}

TEST_F(ApiSettingsScreenTest, LanWarningAndKeyHint) {
  // Both notes start hidden, so their appearance below can only come from the LAN switch.
  EXPECT_FALSE(shown("lanWarning"));
  EXPECT_FALSE(shown("keyHint"));
  child<QCheckBox>("lanSwitch")->click();
  // The server is not running, so there is no state to wait for; one turn of the loop lets the
  // switch's work finish.
  QCoreApplication::processEvents();
  EXPECT_TRUE(Preferences::instance().getBool(QStringLiteral("local_api_lan_access"), false));
  EXPECT_TRUE(shown("lanWarning"));
  EXPECT_TRUE(shown("keyHint"));
  // Stopped: the URL is the loopback one with the page's port, LAN access or not.
  EXPECT_EQ(child<QLabel>("connectUrl")->text(), QStringLiteral("http://127.0.0.1:%1").arg(port));
  click("generateKeyButton");
  EXPECT_TRUE(shown("lanWarning"));
  // The hint needs LAN access and a missing key together, so making a key hides it. The warning
  // depends on LAN access alone and stays.
  EXPECT_FALSE(shown("keyHint"));
  EXPECT_TRUE(shown("keyRow"));
  EXPECT_FALSE(shown("noKeyRow"));
}

// No key button is pressed here: starting with LAN access on is what makes the key, and the page
// has to pick up a key it did not ask for.
TEST_F(ApiSettingsScreenTest, StartingWithLanAccessAndNoKeyShowsTheKeyItMade) {
  child<QCheckBox>("lanSwitch")->click();
  child<QCheckBox>("enableSwitch")->click();
  ASSERT_TRUE(waitUntil([&]() { return server().state() == LocalApiServerState::Running; }));
  // The server's state can be Running before the page has redrawn its key row, so the page gets a
  // turn to catch up.
  QCoreApplication::processEvents();
  const QString key = SecureStorageManager::get(QStringLiteral("local_api_key")).value_or(QString());
  ASSERT_EQ(key.size(), 64);
  EXPECT_TRUE(shown("keyRow"));
  EXPECT_FALSE(shown("keyHint"));
  EXPECT_EQ(child<QLabel>("maskedKey")->text(), QStringLiteral("sk-...") + key.right(4));
}

TEST_F(ApiSettingsScreenTest, CopyActionsCarryTheFullKeyAndTheirOwnLabels) {
  click("generateKeyButton");
  const QString key = SecureStorageManager::get(QStringLiteral("local_api_key")).value_or(QString());
  const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);

  // Each copy says so in a bubble over its own button, where the person clicked.
  QStringList said;
  // Logs the bubble's text and tells whether it sits beside the button. It must overlap the button
  // sideways, lie wholly above or below it, and leave a gap of at most 8 pixels. For a button from
  // 100 to 129, a bubble ending at 94 passes with a gap of 6, while one ending at 110 covers the
  // button and fails.
  auto bubbleOver = [&](const char* button) {
    auto* bubble = host->findChild<QLabel*>(QStringLiteral("copiedBubble"));
    if (!bubble) return false;
    // Recorded before the position is judged, so the final list of texts does not depend on where
    // a bubble stood. Call this once per copy, or the list gains an extra entry.
    said << bubble->text();
    // Mapped into the host's coordinates, because geometry() is relative to the bubble's parent
    // and the two rectangles must share one origin.
    const QRect at(child<QPushButton>(button)->mapTo(host.get(), QPoint(0, 0)), child<QPushButton>(button)->size());
    const QRect b = bubble->geometry();
    return bubble->isVisibleTo(host.get()) && b.left() <= at.right() && b.right() >= at.left() &&
           (b.bottom() < at.top() || b.top() > at.bottom()) &&
           std::min(std::abs(b.bottom() - at.top()), std::abs(b.top() - at.bottom())) <= 8;
  };
  // Positions mean nothing until the layout has run, so the host is sized and shown before the
  // first copy.
  host->resize(900, 1600);
  host->show();
  QCoreApplication::processEvents();
  click("copyKeyButton");
  EXPECT_EQ(QApplication::clipboard()->text(), key);
  EXPECT_TRUE(bubbleOver("copyKeyButton"));
  click("copyConnectUrlButton");
  EXPECT_EQ(QApplication::clipboard()->text(), url);
  EXPECT_TRUE(bubbleOver("copyConnectUrlButton"));
  // After two copies there is still one bubble: a new one takes the place of the last and does not
  // pile up beside it.
  EXPECT_EQ(host->findChildren<QLabel*>(QStringLiteral("copiedBubble")).size(), 1);
  click("codeCopy0");
  EXPECT_TRUE(bubbleOver("codeCopy0"));
  const QString copied = QApplication::clipboard()->text();
  EXPECT_TRUE(copied.startsWith(QStringLiteral("curl -X POST ") + url + QStringLiteral("/v1/chat/completions \\\n")));
  EXPECT_TRUE(copied.contains(QStringLiteral("  -H \"Authorization: Bearer ") + key + QStringLiteral("\" \\\n")));
  // The clipboard gets the full key while the sample on screen shows the masked one, so the
  // visible text must not be used as the source of the copy.
  EXPECT_TRUE(child<QLabel>("codeText0")->text().contains(QStringLiteral("Bearer sk-...") + key.right(4)));
  click("codeCopy4");
  EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("api_key=\"") + key + QStringLiteral("\"")));
  EXPECT_TRUE(bubbleOver("codeCopy4"));
  // The order of the list is the order of the clicks, and the texts show that each button names
  // its own content.
  EXPECT_EQ(said, (QStringList{QStringLiteral("API key copied"), QStringLiteral("URL copied"),
                               QStringLiteral("Chat completions (non-streaming) copied"),
                               QStringLiteral("Python (openai SDK) copied")}));

  click("removeKeyButton");
  // Without a key the curl sample loses its header line altogether, but the Python client still
  // takes an api_key argument, so that sample keeps one with a filler value.
  EXPECT_FALSE(child<QLabel>("codeText0")->text().contains(QStringLiteral("Authorization")));
  EXPECT_TRUE(child<QLabel>("codeText4")->text().contains(QStringLiteral("api_key=\"none\"")));
}

TEST_F(ApiSettingsScreenTest, AFailedStartShowsTheErrorAndKeepsTheSwitchOn) {
  // Holds the port on loopback until the test ends, so the server's attempt to listen on it must
  // fail.
  QTcpServer blocker;
  ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
  child<QCheckBox>("enableSwitch")->click();
  ASSERT_TRUE(waitUntil([&]() { return server().state() == LocalApiServerState::Error; }));
  QCoreApplication::processEvents();
  // The switch and the preference say what the person asked for, not what the server achieved; the
  // failure shows only in the status labels.
  EXPECT_TRUE(child<QCheckBox>("enableSwitch")->isChecked());
  EXPECT_TRUE(Preferences::instance().getBool(QStringLiteral("local_api_enabled"), false));
  EXPECT_EQ(child<QLabel>("statusLabel")->text(), QStringLiteral("Error"));
  EXPECT_EQ(child<QLabel>("statusError")->text(),
            QStringLiteral("Port %1 is already in use. Choose a different port.").arg(port));
}

TEST_F(ApiSettingsScreenTest, ShowsTheChosenLanguageAndLinesLabelsUpWithItsReadingDirection) {
  // Runs on every way out of the test, so later tests find the English texts they compare with.
  struct English {
    ~English() { app::Localization::instance().apply(QLocale(QStringLiteral("en"))); }
  } restore;
  // The language is applied before the page is built. Pages belong to the host and go with it in
  // TearDown. The wait is an expectation because a fatal assertion cannot be used in a lambda that
  // returns a value.
  auto open = [&](const char* code) {
    app::Localization::instance().apply(QLocale(QString::fromLatin1(code)));
    auto* page = new ScreenLocalApiSettings(host.get());
    EXPECT_TRUE(waitUntil([&]() { return !page->isLoading(); }));
    return page;
  };
  auto* german = open("de");
  EXPECT_EQ(german->findChild<QCheckBox*>(QStringLiteral("enableSwitch"))->text(),
            QStringLiteral("Lokalen API-Server aktivieren"));
  EXPECT_EQ(german->findChild<QLabel*>(QStringLiteral("footnote"))->text(),
            QStringLiteral("Kein HTTPS \u2014 nur f\u00fcr lokale/LAN-Nutzung."));
  // An address is Latin text: on its own it would sit at the left of an Arabic page.
  auto* arabic = open("ar");
  EXPECT_EQ(arabic->layoutDirection(), Qt::RightToLeft);
  // Alignment also carries vertical flags, so only the horizontal bit is tested.
  EXPECT_TRUE(arabic->findChild<QLabel*>(QStringLiteral("connectUrl"))->alignment() & Qt::AlignRight);
  // This page was built before the switch to Arabic and must keep its left alignment.
  EXPECT_TRUE(german->findChild<QLabel*>(QStringLiteral("connectUrl"))->alignment() & Qt::AlignLeft);
  // Code samples keep their left-to-right order and start on an Arabic page: a right-to-left
  // paragraph would move the braces and quotes of a command.
  const auto codes = arabic->findChildren<QLabel*>(QRegularExpression(QStringLiteral("^codeText\\d+$")));
  // With no matching labels the loop below would pass without checking anything.
  ASSERT_FALSE(codes.isEmpty());
  for (QLabel* code : codes) {
    SCOPED_TRACE(code->objectName().toStdString());
    EXPECT_EQ(code->layoutDirection(), Qt::LeftToRight);
    // Masking with both flags and comparing with one proves that left is set and right is not.
    EXPECT_EQ(code->alignment() & (Qt::AlignLeft | Qt::AlignRight), Qt::AlignLeft);
  }
}

// In a right-to-left language the page fits the settings pane: no sideways scrolling, and no
// label or button narrower than its text.
TEST_F(ApiSettingsScreenTest, FitsTheSettingsPaneInArabicAndPersian) {
  struct English {
    ~English() { app::Localization::instance().apply(QLocale(QStringLiteral("en"))); }
  } restore;
  // The settings dialog at its largest leaves this much beside its section list.
  const int pane = 920 - 220 - 1;
  for (const char* code : {"ar", "fa"}) {
    SCOPED_TRACE(code);
    app::Localization::instance().apply(QLocale(QString::fromLatin1(code)));
    // A frame per language: it owns its page, and both are gone before the next language is
    // applied.
    QWidget frame;
    frame.setLayoutDirection(Qt::RightToLeft);
    auto* column = new QVBoxLayout(&frame);
    column->setContentsMargins(0, 0, 0, 0);
    auto* page = new ScreenLocalApiSettings(&frame);
    column->addWidget(page);
    ASSERT_TRUE(waitUntil([&]() { return !page->isLoading(); }));
    frame.resize(pane, 660);
    frame.show();
    // Showing the frame posts layout work that can post more in turn, so a few turns are given
    // before sizes are read.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    if (qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR"))
      frame.grab().save(qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR") +
                        QStringLiteral("/local_api_%1.png").arg(QString::fromLatin1(code)));
    // A larger minimum would push the page wider than the pane whatever the layout did.
    EXPECT_LE(page->minimumSizeHint().width(), pane);
    for (QScrollArea* area : page->findChildren<QScrollArea*>())
      EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << area->objectName().toStdString();
    for (QLabel* label : page->findChildren<QLabel*>()) {
      // Hidden and empty labels have no text to cut off, and a wrapping label grows taller when it
      // is narrow, so its width proves nothing.
      if (!label->isVisibleTo(page) || label->wordWrap() || label->text().isEmpty()) continue;
      EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
    }
    for (QPushButton* button : page->findChildren<QPushButton*>()) {
      if (!button->isVisibleTo(page)) continue;
      EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
    }
  }
}

// The page says how many connections and waiting requests the server keeps, in each theme
// and reading direction; the end of the page is shot when CORVELLE_SCREENSHOT_DIR is set.
TEST_F(ApiSettingsScreenTest, StatesTheServersLimits) {
  // The brightness is stored before the theme is applied again. Then the style sheet and the
  // theme's own state are cleared, and English comes back last.
  struct Restore {
    ~Restore() {
      platform::Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
      app::AppTheme::apply();
      qApp->setStyleSheet(QString());
      app::AppTheme::resetForTesting();
      app::Localization::instance().apply(QLocale(QStringLiteral("en")));
    }
  } restore;
  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  // Three looks, not all combinations: dark is checked in English only, and Arabic in light only.
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    SCOPED_TRACE(look.name);
    platform::Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    app::AppTheme::apply();
    app::Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    QWidget frame;
    // The std::string makes this a comparison of text; two const char pointers would compare
    // addresses.
    frame.setLayoutDirection(look.locale == std::string("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    auto* column = new QVBoxLayout(&frame);
    column->setContentsMargins(0, 0, 0, 0);
    auto* page = new ScreenLocalApiSettings(&frame);
    column->addWidget(page);
    ASSERT_TRUE(waitUntil([&]() { return !page->isLoading(); }));
    frame.resize(700, 560);
    frame.show();
    auto* limits = page->findChild<QLabel*>(QStringLiteral("limitsNote"));
    ASSERT_TRUE(limits);
    // The numbers come from the server's own constants, so a changed limit fails here if the page
    // still states the old one. They are looked for in Western digits, on the Arabic page too.
    EXPECT_TRUE(limits->text().contains(QString::number(app::local_api::ApiHttpServer::kMaxConnections)));
    EXPECT_TRUE(limits->text().contains(QString::number(app::local_api::LocalApiHandlers::kMaxWaitingGenerations)));
    // 1 << 20 is 1048576, far past the end of the page; the scroll bar clamps it to its maximum,
    // which brings the last part into view.
    for (QScrollArea* area : page->findChildren<QScrollArea*>()) area->verticalScrollBar()->setValue(1 << 20);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(limits->isVisibleTo(page));
    if (qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR"))
      frame.grab().save(qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR") +
                        QStringLiteral("/local_api_limits_%1.png").arg(QString::fromLatin1(look.name)));
  }
}

// A port stored as text: a number is read and served on; anything else is logged, the page
// says the stored port was not valid and the server uses the default.
TEST_F(ApiSettingsScreenTest, APortStoredAsTextIsReadOrReported) {
  Preferences::instance().setString(QStringLiteral("local_api_port"), QString::number(port));
  EXPECT_EQ(app::readStoredPort().port, port);
  EXPECT_FALSE(app::readStoredPort().invalid.has_value());
  {
    // Lives on the stack although the host is its parent: it is destroyed at the end of the block
    // and leaves the host's children by itself.
    ScreenLocalApiSettings page(host.get());
    ASSERT_TRUE(waitUntil([&]() { return !page.isLoading(); }));
    EXPECT_EQ(page.findChild<QLineEdit*>(QStringLiteral("portField"))->text(), QString::number(port));
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("storedPortInvalid")), nullptr);
  }
  Preferences::instance().setBool(QStringLiteral("local_api_enabled"), true);
  // Started directly and not through the page, to show that the server copes with the text value
  // on its own.
  ASSERT_TRUE(runTask(server().start()));
  EXPECT_EQ(server().state(), LocalApiServerState::Running);
  EXPECT_EQ(send(request("GET", "/v1/models")).status, 200);
  ASSERT_TRUE(runTask(server().stop()));

  // A word, and numbers in text that no port can be: the server would refuse each.
  for (const char* stored : {"99999", "0", "-5", "eleven"}) {
    SCOPED_TRACE(stored);
    Preferences::instance().setString(QStringLiteral("local_api_port"), QString::fromLatin1(stored));
    EXPECT_EQ(app::readStoredPort().port, LocalApiServer::kDefaultPort);
    // The rejected text is handed back exactly as it was stored.
    EXPECT_EQ(app::readStoredPort().invalid, QString::fromLatin1(stored));
    ScreenLocalApiSettings page(host.get());
    ASSERT_TRUE(waitUntil([&]() { return !page.isLoading(); }));
    // Written out, where the check above uses the constant, so a new default has to be changed
    // here and in the notice as well.
    EXPECT_EQ(page.findChild<QLineEdit*>(QStringLiteral("portField"))->text(), QStringLiteral("11434"));
    auto* notice = page.findChild<QLabel*>(QStringLiteral("storedPortInvalid"));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), QStringLiteral("The stored port was not a valid number; port 11434 is shown. Apply a "
                                             "port to store it again."));
  }
  Preferences::instance().setString(QStringLiteral("local_api_port"), QStringLiteral("eleven"));
  // What follows only takes pictures of the notice, so a normal run ends here.
  if (!qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR")) return;
  // Removes the brightness entry before applying the theme again, so the theme no longer sees the
  // last picture's choice.
  struct Restore {
    ~Restore() {
      Preferences::instance().remove(QStringLiteral("brightness"));
      app::AppTheme::apply();
      app::Localization::instance().apply(QLocale(QStringLiteral("en")));
    }
  } restore;
  for (const auto& [name, dark, locale] :
       {std::tuple{"light", false, "en"}, std::tuple{"dark", true, "en"}, std::tuple{"arabic", false, "ar"}}) {
    Preferences::instance().setString(QStringLiteral("brightness"),
                                      dark ? QStringLiteral("dark") : QStringLiteral("light"));
    app::AppTheme::apply();
    app::Localization::instance().apply(QLocale(QString::fromLatin1(locale)));
    QWidget frame;
    frame.setLayoutDirection(QString::fromLatin1(locale) == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    auto* column = new QVBoxLayout(&frame);
    // This local name hides the fixture's shown() inside the loop.
    auto* shown = new ScreenLocalApiSettings(&frame);
    column->addWidget(shown);
    ASSERT_TRUE(waitUntil([&]() { return !shown->isLoading(); }));
    frame.resize(700, 660);
    frame.show();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    frame.grab().save(qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR") +
                      QStringLiteral("/local_api_port_invalid_%1.png").arg(QString::fromLatin1(name)));
  }
}

}  // namespace
}  // namespace corvelle::test
