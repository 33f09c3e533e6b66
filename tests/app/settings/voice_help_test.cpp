// The Voice page with the recogniser's and the synthesiser's answers of a test, and the issue
// report against a real peer on 127.0.0.1.

#include "chat_session/session_state.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "settings/ui/screen_help_support.h"
#include "settings/ui/screen_settings_interface.h"
#include "settings/ui/screen_settings_voice.h"
#include "shell/themes/app_theme.h"
#include "voice/speech/local_speech_recognizer.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/settings_rows.h"

#include "settings_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::SettingsHost;
using corvelle::test::toggleNamed;
namespace kit = corvelle::app::screen_settings;

namespace {

using VoiceHelpTest = corvelle::test::SettingsTest;

// The network flag is stored as the string "1" or "0", not as a bool, so the page is given text in
// all four fields: voice("Ben", "en-US", "standard", false) yields network_required "0".
QVariantMap voice(const char* name, const char* locale, const char* quality, bool network) {
  return {{QStringLiteral("name"), QString::fromLatin1(name)},
          {QStringLiteral("locale"), QString::fromLatin1(locale)},
          {QStringLiteral("quality"), QString::fromLatin1(quality)},
          {QStringLiteral("network_required"), network ? QStringLiteral("1") : QStringLiteral("0")}};
}

// A recogniser that hears English and German, and a synthesiser that speaks English only.
VoicePageSources sources(QVariantList voices = {}) {
  // Of the five recogniser entries two are malformed ("broken" has no colon, "a:b:c" has two) and
  // the last repeats en_US, so the page is left with en_US and de_DE. Crossed with the
  // synthesiser's en-US and fr-FR, en_US alone can be both heard and spoken; the tests below build
  // on that one overlap.
  VoicePageSources s;
  s.locales = []() {
    return QStringList{QStringLiteral("en_US:English (United States)"), QStringLiteral("de_DE:German (Germany)"),
                       QStringLiteral("broken"), QStringLiteral("a:b:c"), QStringLiteral("en_US:English again")};
  };
  // These tags use a hyphen where the recogniser's ids use an underscore, so each test built on
  // these sources also passes through the matching of the two spellings.
  s.ttsLanguages = []() { return QStringList{QStringLiteral("en-US"), QStringLiteral("fr-FR")}; };
  // The list is captured by value because the page calls this function after sources() has
  // returned and its parameter is gone.
  s.voices = [voices]() { return voices; };
  // A failing start of recognition is the default here; reinitialize() therefore ends with speech
  // unavailable.
  s.initialize = []() { return false; };
  return s;
}

}  // namespace

TEST(VoiceLocales, EntriesAreSplitDeduplicatedSortedAndMatchedToTheSynthesiser) {
  // Five entries go in and two come out. "x" and "a:b:c" do not split into exactly an id and a
  // name, and the second fr_FR is a duplicate. The order follows the display name: by id, de_DE
  // would come first. It holds whichever name fr_FR keeps, since both "French" and "Again" sort
  // before "German".
  const auto parsed =
      parseLocaleEntries({QStringLiteral("fr_FR:French"), QStringLiteral("x"), QStringLiteral("de_DE:German"),
                          QStringLiteral("fr_FR:Again"), QStringLiteral("a:b:c")});
  ASSERT_EQ(parsed.size(), 2);
  EXPECT_EQ(parsed[0].first, QStringLiteral("fr_FR"));
  EXPECT_EQ(parsed[1].first, QStringLiteral("de_DE"));  // "French" < "German"
  // The first list holds the recogniser's ids, the second the synthesiser's tags. A match needs
  // the region as well as the language: en_US pairs with en-US, but de_DE finds just the bare "de"
  // and drops out. The result keeps the spelling and the order of the first list.
  EXPECT_EQ(speakableLocales({QStringLiteral("en_US"), QStringLiteral("de_DE"), QStringLiteral("pt_BR")},
                             {QStringLiteral("en-US"), QStringLiteral("pt-BR"), QStringLiteral("de")}),
            (QStringList{QStringLiteral("en_US"), QStringLiteral("pt_BR")}));
  // The recogniser hears the downloaded model's languages: English alone for an English model.
  EXPECT_EQ(LocalSpeechRecognizer::modelLocales(QStringLiteral("whisper-tiny-en")),
            QStringList{QStringLiteral("en_US:English (United States)")});
  // A model without the English-only ending offers the whole list, in the same "id:name" form that
  // parseLocaleEntries() splits.
  const QStringList many = LocalSpeechRecognizer::modelLocales(QStringLiteral("whisper-base"));
  EXPECT_EQ(many.size(), 18);
  EXPECT_TRUE(many.contains(QStringLiteral("de_DE:German (Germany)")));
  // An unknown model name gives an empty list, not a fallback to English.
  EXPECT_TRUE(LocalSpeechRecognizer::modelLocales(QStringLiteral("no-such-model")).isEmpty());
}

TEST_F(VoiceHelpTest, TheStatusLineJudgesRecognitionAndSpeechForTheChosenLanguage) {
  // Each row pairs the inputs with the text expected. The second and fourth rows differ in the
  // language alone: with the switch off, en_US needs no remark, while de_DE, which the synthesiser
  // cannot speak, is reported as unsupported. The third row shows that the same language gets the
  // more precise text-to-speech message once the switch is on.
  const struct {
    bool available;
    bool enabled;
    const char* language;  // "" leaves it unset: en_US is judged
    const char* status;
  } cases[] = {
      {false, false, "", "Voice mode not supported"},        {true, false, "", ""},
      {true, true, "de_DE", "Text-to-speech not supported"}, {true, false, "de_DE", "Voice mode not supported"},
      {false, true, "en_US", "Voice mode not supported"},
  };
  for (const auto& c : cases) {
    // Session and preferences outlive a round of this loop, so each round sets all three inputs
    // again, and the language is removed where the row leaves it out. Otherwise the second de_DE
    // row's value would leak into later rows.
    session().speechAvailable = c.available;
    prefs().setBool(QStringLiteral("voiceModeEnabled"), c.enabled);
    if (*c.language)
      prefs().setString(QStringLiteral("voiceLanguage"), QString::fromLatin1(c.language));
    else
      prefs().remove(QStringLiteral("voiceLanguage"));
    // The page is a child of the host, so leaving the round destroys both and the next row starts
    // with a newly built page.
    SettingsHost host;
    auto* page = new ScreenSettingsVoice(sources(), &host);
    // A page counts as loading from its construction until load() has run. With these sources
    // load() finishes before it returns, so the state can be read directly after the call.
    EXPECT_TRUE(page->loading());
    EXPECT_EQ(page->statusText(), QString());  // hidden while loading
    page->load();
    EXPECT_FALSE(page->loading());
    EXPECT_EQ(page->statusText(), QString::fromLatin1(c.status)) << c.available << c.enabled << c.language;
    // The list of speakable languages depends on the two sources alone, so it is the same for each
    // row, whatever the availability and the switch say.
    EXPECT_EQ(page->speakableLocaleIds(), QStringList{QStringLiteral("en_US")});
    // Rows other than the status follow availability and the switch.
    QApplication::processEvents();
    auto* limit = toggleNamed(page, "voiceLimitLanguage");
    ASSERT_NE(limit, nullptr);
    // Limiting the language makes sense only with voice mode running, so this row needs both
    // conditions; of the five cases just the third, available and enabled, leaves it usable.
    EXPECT_EQ(limit->isRowDisabled(), !(c.available && c.enabled));
    // The main switch follows availability alone. If it also followed its own value, a person who
    // had turned voice mode off could not turn it on again.
    EXPECT_EQ(toggleNamed(page, "voiceModeEnabled")->isRowDisabled(), !c.available);
  }
}

TEST_F(VoiceHelpTest, AnUnreadableLanguageListEndsTheLoadAndTheLanguageRowSaysNoneIsChosen) {
  session().speechAvailable = true;
  prefs().setBool(QStringLiteral("voiceModeEnabled"), true);
  prefs().setString(QStringLiteral("voiceLanguage"), QStringLiteral("en_US"));
  VoicePageSources s = sources();
  // The return type has to be written out: a lambda whose body only throws is deduced to return
  // void and would not convert to a function that returns a list.
  s.locales = []() -> QStringList { throw std::runtime_error("model folder unreadable"); };
  SettingsHost host;
  auto* page = new ScreenSettingsVoice(s, &host);
  // The exception has to be handled inside load(); if it escaped, the test would end here and the
  // page would keep its loading state.
  page->load();
  EXPECT_FALSE(page->loading());  // a failed read no longer leaves the page loading for good
  QApplication::processEvents();
  auto* language = page->findChild<kit::SettingsButton*>(QStringLiteral("voiceLanguageRow"));
  ASSERT_NE(language, nullptr);
  // The preference still names en_US, but without a list there is no entry to take a display name
  // from, so the row falls back to this text.
  EXPECT_EQ(language->titleText(), QStringLiteral("No language selected"));
  // A tap on the status line tries recognition again and reports the failure.
  page->reinitialize();
  // The stubbed initialize() answers false, which turns the availability set to true at the start
  // of the test into false.
  EXPECT_FALSE(session().speechAvailable);
  EXPECT_FALSE(page->loading());
}

TEST_F(VoiceHelpTest, PresetsStoreTheirThreeValuesAndTheSlidersFollow) {
  session().speechAvailable = true;
  prefs().setBool(QStringLiteral("voiceModeEnabled"), true);
  SettingsHost host;
  auto* page = new ScreenSettingsVoice(sources(), &host);
  page->load();
  // The order is chosen so that the rate changes with each click: 0.4, 0.7, 0.8, 0.5. A click that
  // stored nothing would therefore be caught by the value the previous preset left behind.
  const struct {
    int preset;
    double rate, pitch, volume;
  } cases[] = {{2, 0.4, 0.9, 0.7}, {3, 0.7, 1.2, 0.9}, {1, 0.8, 1.1, 0.8}, {0, 0.5, 1.0, 0.8}};
  for (const auto& c : cases) {
    // The button is looked up anew in each round, because pressing a preset rebuilds the rows and
    // a pointer from the round before may be stale.
    page->findChild<QPushButton*>(QStringLiteral("voicePreset%1").arg(c.preset))->click();
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(prefs().getDouble(QStringLiteral("ttsSpeechRate"), 0), c.rate);
    EXPECT_DOUBLE_EQ(prefs().getDouble(QStringLiteral("ttsPitch"), 0), c.pitch);
    EXPECT_DOUBLE_EQ(prefs().getDouble(QStringLiteral("ttsVolume"), 0), c.volume);
    // Rows from before the rebuild can still exist under the same object name. isVisibleTo(page)
    // picks the one in use and works although the host is not shown in this test: it asks whether
    // the widget would be visible if the page were.
    QSlider* rate = nullptr;
    for (auto* s : page->findChildren<QSlider*>(QStringLiteral("ttsSpeechRate")))
      if (s->isVisibleTo(page)) rate = s;
    ASSERT_NE(rate, nullptr);
    // The slider spreads the rates 0.3 to 1.0 over 14 steps of 0.05. A rate of 0.4 gives 0.1 / 0.7
    // * 14 = 2, 0.5 gives 4, 0.7 gives 8 and 0.8 gives 10. Rounding is needed because the
    // floating-point result may lie just under the whole number, and a plain cast would then be
    // one step short.
    EXPECT_EQ(rate->value(), static_cast<int>(std::lround((c.rate - 0.3) / 0.7 * 14)));
  }
}

// From the keyboard: arrows move a slider and store each step; a preset chip or the voice
// switch pressed with Space rebuilds the rows, and the keyboard and the scroll position stay
// where they were.
TEST_F(VoiceHelpTest, TheKeyboardAndTheScrollPositionSurviveARebuild) {
  session().speechAvailable = true;
  prefs().setBool(QStringLiteral("voiceModeEnabled"), true);
  SettingsHost host;
  // The window is kept low on purpose: the rows must not fit, or there would be no scroll position
  // to preserve.
  host.resize(1000, 360);
  auto* page = new ScreenSettingsVoice(sources(), &host);
  host.layout()->addWidget(page);
  page->load();
  host.show();
  host.activateWindow();
  // Qt reports a focus widget only while one of its windows is active, so the rest of the test
  // depends on this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  QTest::qWait(50);  // the page's own first load, and its rows shown
  // Searches by name each time and takes the visible match, so that after a rebuild it returns the
  // present row and not a leftover one. It gives null when none is visible.
  auto shown = [page](const char* name) -> QWidget* {
    for (auto* w : page->findChildren<QWidget*>(QString::fromLatin1(name)))
      if (w->isVisibleTo(page)) return w;
    return nullptr;
  };
  auto* rate = shown("ttsSpeechRate");
  ASSERT_NE(rate, nullptr);
  rate->setFocus(Qt::TabFocusReason);
  // Two presses move the slider two steps of 0.05. No rate has been stored before, so the expected
  // 0.6 also says that the slider starts at 0.5. The comparison has a tolerance because the stored
  // value is computed from a slider position.
  QTest::keyClick(rate, Qt::Key_Right);
  QTest::keyClick(rate, Qt::Key_Right);
  EXPECT_NEAR(prefs().getDouble(QStringLiteral("ttsSpeechRate"), 0), 0.6, 1e-9);

  auto* chip = shown("voicePreset2");
  ASSERT_NE(chip, nullptr);
  QScrollArea* scroll = nullptr;
  // Climbs from the chip through its parents and stops at the first scroll area, which is the one
  // that actually moves the chip.
  for (QWidget* up = chip; up && !scroll; up = up->parentWidget()) scroll = qobject_cast<QScrollArea*>(up);
  ASSERT_NE(scroll, nullptr);
  scroll->ensureWidgetVisible(chip);
  const int at = scroll->verticalScrollBar()->value();
  // At position 0 a rebuild that jumps back to the top could not be told from one that keeps its
  // place, so the test insists on a scrolled page first.
  ASSERT_GT(at, 0);
  chip->setFocus(Qt::TabFocusReason);
  QTest::keyClick(chip, Qt::Key_Space);
  // Two passes, so that work queued while the first one runs is done as well before the focus and
  // the scroll position are read.
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_DOUBLE_EQ(prefs().getDouble(QStringLiteral("ttsSpeechRate"), 0), 0.4);
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  // The comparison is by name, not by pointer: after the rebuild the chip that holds the focus may
  // be a different widget from the one that was pressed.
  EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("voicePreset2"));
  EXPECT_TRUE(QApplication::focusWidget()->isVisible());
  // The scroll area is searched again from the focused widget, since the rebuild may have replaced
  // the one found earlier.
  QScrollArea* now = nullptr;
  for (QWidget* up = QApplication::focusWidget(); up && !now; up = up->parentWidget())
    now = qobject_cast<QScrollArea*>(up);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->verticalScrollBar()->value(), at);

  // The voice switch rebuilds the page too; the keyboard stays on it.
  auto* enable = qobject_cast<kit::SettingsToggle*>(shown("voiceModeEnabled"));
  ASSERT_NE(enable, nullptr);
  // The named row is a container; the focus and the key press belong to the switch inside it. That
  // is why the last check of this test reads the name from the focus widget's parent.
  enable->switchBox()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(enable->switchBox(), Qt::Key_Space);
  QApplication::processEvents();
  QApplication::processEvents();
  // The fallback is true, so a missing value would fail here: the switch must have stored false.
  EXPECT_FALSE(prefs().getBool(QStringLiteral("voiceModeEnabled"), true));
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget()->parentWidget()->objectName(), QStringLiteral("voiceModeEnabled"));
}

TEST_F(VoiceHelpTest, TheVoiceRowDescribesTheChosenVoice) {
  // Two voices for one language that differ in both traits the description reports, quality and
  // need for a network.
  const QVariantList voices{voice("Anna", "en-US", "enhanced", true), voice("Ben", "en-US", "standard", false)};
  prefs().setBool(QStringLiteral("ttsVoiceAutoSelected"), true);
  SettingsHost host;
  auto* page = new ScreenSettingsVoice(sources(voices), &host);
  prefs().setString(QStringLiteral("ttsVoiceName"), QStringLiteral("Anna"));
  page->load();
  EXPECT_EQ(page->voiceDescription(), QStringLiteral("Enhanced quality · needs internet"));
  // The description is worked out from the preference at each call, so changing the name is enough
  // and no second load() is needed.
  prefs().setString(QStringLiteral("ttsVoiceName"), QStringLiteral("Ben"));
  EXPECT_EQ(page->voiceDescription(), QStringLiteral("Standard quality · works offline"));
  // With no voice named, the row gives a hint instead of a description. It depends on the list:
  // here Anna is an enhanced voice, while the second page below knows only the standard Ben and
  // therefore shows nothing.
  prefs().setString(QStringLiteral("ttsVoiceName"), QString());
  EXPECT_EQ(page->voiceDescription(), QStringLiteral("Higher-quality voices are available on this device"));
  auto* plain = new ScreenSettingsVoice(sources({voice("Ben", "en-US", "standard", false)}), &host);
  plain->load();
  EXPECT_EQ(plain->voiceDescription(), QString());
}

TEST_F(VoiceHelpTest, TheLanguageSheetStoresOnlyTheLastSelectedChipWhenItCloses) {
  session().speechAvailable = true;
  prefs().setBool(QStringLiteral("voiceModeEnabled"), true);
  SettingsHost host;
  auto* page = new ScreenSettingsVoice(sources(), &host);
  page->load();
  VoiceLanguageSheet* sheet = page->openLanguageSheet();
  // The chips are exclusive: switching en_US on takes the selection away from de_DE, so one
  // language is left when the sheet closes.
  sheet->toggleChip(QStringLiteral("de_DE"));
  sheet->toggleChip(QStringLiteral("en_US"));
  // Closing stores the choice even by way of reject(); the sheet has no separate step that
  // confirms it.
  sheet->reject();
  EXPECT_EQ(prefs().getString(QStringLiteral("voiceLanguage"), QString()), QStringLiteral("en_US"));
  // A new sheet takes its initial selection from the stored preference, which shows that the value
  // went full circle.
  sheet = page->openLanguageSheet();
  EXPECT_EQ(sheet->selection(), QStringLiteral("en_US"));
  sheet->toggleChip(QStringLiteral("en_US"));  // off again: nothing chosen
  // The preference is removed by hand while the sheet is open. If closing with an empty selection
  // wrote anything, the value would be back after reject(); its absence proves that nothing was
  // written.
  prefs().remove(QStringLiteral("voiceLanguage"));
  sheet->reject();
  EXPECT_FALSE(prefs().getString(QStringLiteral("voiceLanguage")).has_value());
}

TEST(IssueReport, TheEmailPattern) {
  // The address needs a dot after the @ and a final part of limited length: "info" with four
  // letters passes, "abcde" with five does not. Blanks inside are refused, and an empty field has
  // a message of its own, separate from the one for a malformed address.
  const struct {
    const char* email;
    const char* message;
  } cases[] = {{"a@b.co", ""},
               {"first.last-x@mail.example.info", ""},
               {"a@b", "Please enter a valid email address"},
               {"a@b.abcde", "Please enter a valid email address"},
               {"a b@c.de", "Please enter a valid email address"},
               {"", "Please enter your email"}};
  for (const auto& c : cases)
    EXPECT_EQ(validateEmail(QString::fromUtf8(c.email)), QString::fromUtf8(c.message)) << c.email;
}

TEST_F(VoiceHelpTest, TheReportIsPostedAsOrderedJsonAndEachAnswerIsShown) {
  HttpPeer peer;
  // The request handlers run on the server's own threads while the test reads the results on the
  // GUI thread, hence the mutex for the two strings and the atomic for the status.
  std::mutex lock;
  std::string body, type;
  std::atomic<int> status{200};
  peer.server.Post("/api/contact", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> hold(lock);
      body = req.body;
      type = req.get_header_value("Content-Type");
    }
    res.status = status;
  });
  peer.server.Post("/slow/api/contact", [&](const httplib::Request&, httplib::Response& res) {
    // The delay outlasts the 400 ms base timeout set further down even without the multiplier, so
    // the form must give up before this answer is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.status = 200;
  });
  peer.start();
  prefs().setString(QStringLiteral("support.contact_endpoint"), peer.url(QStringLiteral("/api/contact")));

  // Success means 200 or 201, not the whole 2xx range: a 204 is reported as a failure with its
  // number.
  const struct {
    int status;
    bool ok;
    const char* bar;
  } cases[] = {{200, true, "Issue submitted successfully! We'll get back to you soon."},
               {201, true, "Issue submitted successfully! We'll get back to you soon."},
               {204, false, "Failed to submit issue: 204"}};
  for (const auto& c : cases) {
    status = c.status;
    SettingsHost host;
    auto* form = new ScreenReportIssue(&host);
    host.layout()->addWidget(form);
    // The blanks around the name and the line break at the end of the message are there to be
    // trimmed; the quotation marks inside the message check the JSON escaping.
    form->nameField()->setText(QStringLiteral(" Ada "));
    form->emailField()->setText(QStringLiteral("ada@example.org"));
    form->subjectField()->setText(QStringLiteral("   "));  // blanks pass and go out empty
    form->messageField()->setPlainText(QStringLiteral("It \"crashed\"\n"));
    form->categoryBox()->setCurrentIndex(1);
    // The spy is connected before submit(), so the signal cannot slip by. wait() needs the signal
    // to arrive while it waits, which holds because submit() returns with the request still under
    // way.
    QSignalSpy done(form, &ScreenReportIssue::finished);
    form->submit();
    EXPECT_TRUE(form->submitting());
    EXPECT_FALSE(form->submitButton()->isEnabled());
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(done.first().first().toBool(), c.ok);
    EXPECT_FALSE(form->submitting());
    {
      std::lock_guard<std::mutex> hold(lock);
      // The body is compared as text, not parsed, so the order of the keys counts too. In the raw
      // literal the backslashes are real characters: the quotes around "crashed" must arrive
      // escaped. Index 1 of the category box travels as "bug".
      EXPECT_EQ(body,
                R"({"name":"Ada","email":"ada@example.org","subject":"","category":"bug","message":"It \"crashed\""})");
      EXPECT_EQ(type, "application/json");
    }
    ASSERT_FALSE(host.bars.isEmpty());
    EXPECT_EQ(host.bars.last(), QString::fromUtf8(c.bar));
    // Success clears the form and sets the category back; a refusal keeps what was typed.
    EXPECT_EQ(form->nameField()->text().isEmpty(), c.ok);
    EXPECT_EQ(form->categoryBox()->currentIndex(), c.ok ? 0 : 1);
  }

  // A peer that does not answer in time: the report ends in the error snack bar.
  ScreenReportIssue::setBaseTimeoutMsForTesting(400);
  // The person's multiplier is set as well as the base timeout, so this round runs with both in
  // play.
  prefs().setDouble(QStringLiteral("timeoutMultiplier"), 0.5);
  prefs().setString(QStringLiteral("support.contact_endpoint"), peer.url(QStringLiteral("/slow/api/contact")));
  SettingsHost host;
  auto* form = new ScreenReportIssue(&host);
  form->nameField()->setText(QStringLiteral("Ada"));
  form->emailField()->setText(QStringLiteral("ada@example.org"));
  form->subjectField()->setText(QStringLiteral("Hang"));
  form->messageField()->setPlainText(QStringLiteral("No answer"));
  QSignalSpy done(form, &ScreenReportIssue::finished);
  form->submit();
  ASSERT_TRUE(done.wait(10000));
  EXPECT_FALSE(done.first().first().toBool());
  EXPECT_EQ(host.bars.last(), QStringLiteral("Error submitting issue: no answer in time"));
  // After a timeout the typed text is still in the form, as after a refusal by the server.
  EXPECT_EQ(form->nameField()->text(), QStringLiteral("Ada"));
  // The base timeout is static and applies to forms built later in the same process, so it is put
  // back for the tests that follow.
  ScreenReportIssue::setBaseTimeoutMsForTesting(30000);
}

TEST_F(VoiceHelpTest, TheReportFollowsNoRedirectAndALargeAnswerEndsInTheFailure) {
  // Another server on this machine stands for "elsewhere": it must never see the report.
  HttpPeer elsewhere;
  // Counted on the server's thread and read by the test at the end, so it is atomic.
  std::atomic<int> elsewhereHits{0};
  elsewhere.server.Post("/take", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhereHits;
    res.status = 200;
  });
  elsewhere.start();
  HttpPeer peer;
  // The /moved handler captures this string by reference, so it is declared outside the handler,
  // in the body of the test. It is taken once the second server is running.
  const std::string target = elsewhere.url(QStringLiteral("/take")).toStdString();
  peer.server.Post("/moved", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 asks the client to repeat the same method with the same body at the new address. A
    // client that followed it would hand the whole report to the second server, which a redirect
    // that turns into a GET would not show as clearly.
    res.status = 307;
    res.set_header("Location", target);
  });
  peer.server.Post("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // The body is 48 * 1,048,576 = 50,331,648 bytes. The outcome must still be the plain status
    // message for 500, whatever becomes of the body.
    res.set_content(std::string(48u << 20, 'x'), "text/plain");
  });
  peer.start();

  const struct {
    const char* path;
    const char* bar;
  } cases[] = {{"/moved", "Failed to submit issue: 307"}, {"/big", "Failed to submit issue: 500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    prefs().setString(QStringLiteral("support.contact_endpoint"), peer.url(QString::fromLatin1(c.path)));
    SettingsHost host;
    auto* form = new ScreenReportIssue(&host);
    form->nameField()->setText(QStringLiteral("Ada"));
    form->emailField()->setText(QStringLiteral("ada@example.org"));
    form->subjectField()->setText(QStringLiteral("Moved"));
    form->messageField()->setPlainText(QStringLiteral("private words"));
    QSignalSpy done(form, &ScreenReportIssue::finished);
    form->submit();
    ASSERT_TRUE(done.wait(20000));
    EXPECT_FALSE(done.first().first().toBool());
    ASSERT_FALSE(host.bars.isEmpty());
    EXPECT_EQ(host.bars.last(), QString::fromUtf8(c.bar));
    EXPECT_EQ(form->nameField()->text(), QStringLiteral("Ada"));
  }
  // Read after both rounds; neither answer may have led to a request at the other server.
  EXPECT_EQ(elsewhereHits.load(), 0);
}

// A peer whose answer trickles: a body that never ends counts by its status line, sent once; a
// status line that never ends runs into the report's deadline, and the form can be used again.
TEST_F(VoiceHelpTest, ATricklingAnswerEndsTheReportOnItsStatusOrItsDeadline) {
  std::atomic<bool> stop{false};
  std::atomic<int> posts{0};
  HttpPeer peer;
  peer.server.Post("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    ++posts;
    res.status = 201;
    // The body goes on for up to 20 seconds, twice the 10 seconds the test is willing to wait. A
    // form that waited for the end of the body would therefore fail the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The library calls this provider after the handler has returned. The local `until` is
    // therefore copied, while `stop` lives in the test's own body and may be referred to.
    res.set_chunked_content_provider("text/plain", [&, until](size_t, httplib::DataSink& sink) {
      // Returning false ends the answer: when the test is done, when the 20 seconds are over, or
      // when the client has gone.
      if (stop || std::chrono::steady_clock::now() > until || !sink.is_writable()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink.write("x", 1);
    });
  });
  peer.start();
  // A status line that never ends, one byte at a time.
  QTcpServer slow;
  // No port is given, so the system picks a free one; the form's address is built from
  // serverPort() below.
  ASSERT_TRUE(slow.listen(QHostAddress::LocalHost));
  QList<QTcpSocket*> clients;
  // This server and the timer live on the test's own thread. They make progress only while an
  // event loop runs, which here is the one inside done.wait().
  QObject::connect(&slow, &QTcpServer::newConnection, [&]() {
    while (QTcpSocket* socket = slow.nextPendingConnection()) clients << socket;
  });
  QTimer drip;
  // A byte arrives every 50 ms, so the connection is at no time idle for long. A timeout that
  // started anew with each byte would not end the request; a deadline for the whole report does.
  QObject::connect(&drip, &QTimer::timeout, [&]() {
    for (QTcpSocket* socket : clients)
      if (socket->state() == QAbstractSocket::ConnectedState) socket->write("H");
  });
  drip.start(50);

  // Valid values for all required fields, so that both rounds get past validation and reach the
  // network.
  auto fill = [](ScreenReportIssue* form) {
    form->nameField()->setText(QStringLiteral("Ada"));
    form->emailField()->setText(QStringLiteral("ada@example.org"));
    form->subjectField()->setText(QStringLiteral("Slow"));
    form->messageField()->setPlainText(QStringLiteral("Trickle"));
  };
  {
    prefs().setString(QStringLiteral("support.contact_endpoint"), peer.url(QStringLiteral("/trickle")));
    SettingsHost host;
    auto* form = new ScreenReportIssue(&host);
    fill(form);
    QSignalSpy done(form, &ScreenReportIssue::finished);
    form->submit();
    form->submit();  // a second press while it is sent sends nothing
    ASSERT_TRUE(done.wait(10000));
    // The status 201 comes ahead of the body, so the report counts as submitted although the body
    // is still trickling.
    EXPECT_TRUE(done.first().first().toBool());
    EXPECT_EQ(host.bars.last(), QStringLiteral("Issue submitted successfully! We'll get back to you soon."));
    // One request covers two things: the second press was ignored, and the unfinished body did not
    // lead to a repeat.
    EXPECT_EQ(posts.load(), 1);
  }
  {
    ScreenReportIssue::setBaseTimeoutMsForTesting(600);
    prefs().setString(QStringLiteral("support.contact_endpoint"),
                      QStringLiteral("http://127.0.0.1:%1/api/contact").arg(slow.serverPort()));
    SettingsHost host;
    auto* form = new ScreenReportIssue(&host);
    fill(form);
    QSignalSpy done(form, &ScreenReportIssue::finished);
    form->submit();
    ASSERT_TRUE(done.wait(10000));
    // Put back right after the wait, ahead of the checks on the form.
    ScreenReportIssue::setBaseTimeoutMsForTesting(30000);
    EXPECT_FALSE(done.first().first().toBool());
    EXPECT_EQ(host.bars.last(), QStringLiteral("Error submitting issue: no answer in time"));
    // Giving up must leave the form as it was before the press: not sending, with the button
    // enabled and the text in place.
    EXPECT_FALSE(form->submitting());
    EXPECT_TRUE(form->submitButton()->isEnabled());
    EXPECT_EQ(form->messageField()->toPlainText(), QStringLiteral("Trickle"));
  }
  // Lets the provider return false at its next call, so the server's thread is not kept busy until
  // the 20 seconds are over.
  stop = true;
}

TEST_F(VoiceHelpTest, InvalidFieldsBlockTheReportAndRowsWithoutAnAddressAreHidden) {
  SettingsHost host;
  auto* form = new ScreenReportIssue(&host);
  host.layout()->addWidget(form);
  host.show();
  form->emailField()->setText(QStringLiteral("nobody@nowhere"));
  // Validation runs before anything is sent and ends the call, so submitting() is false at once.
  // The four messages come in the order of the fields, and the address gets the "valid" text
  // because it is filled in but has no dot after the @.
  form->submit();
  EXPECT_FALSE(form->submitting());
  EXPECT_EQ(form->validationMessages(),
            (QStringList{QStringLiteral("Please enter your name"), QStringLiteral("Please enter a valid email address"),
                         QStringLiteral("Please enter a subject"), QStringLiteral("Please enter a message")}));

  // The help screen decides on its rows when it is built, so the test builds one for each state of
  // the preferences: nothing set, a local address, and a remote plain HTTP address. The shortcuts
  // row needs no address and is there from the start.
  auto* help = new ScreenHelpSupport(&host);
  EXPECT_EQ(help->findChild<kit::SettingsButton*>(QStringLiteral("helpReportIssue")), nullptr);
  EXPECT_EQ(help->findChild<kit::SettingsButton*>(QStringLiteral("helpEmailSupport")), nullptr);
  EXPECT_NE(help->findChild<kit::SettingsButton*>(QStringLiteral("helpShortcuts")), nullptr);
  // No request goes to this address; the test only looks at whether the row exists.
  prefs().setString(QStringLiteral("support.contact_endpoint"), QStringLiteral("http://127.0.0.1:9/api/contact"));
  prefs().setString(QStringLiteral("support.email"), QStringLiteral("help@example.org"));
  auto* configured = new ScreenHelpSupport(&host);
  EXPECT_NE(configured->findChild<kit::SettingsButton*>(QStringLiteral("helpReportIssue")), nullptr);
  // A report carries a name and an address: plain HTTP is taken only on this machine.
  prefs().setString(QStringLiteral("support.contact_endpoint"), QStringLiteral("http://example.org/api/contact"));
  auto* plain = new ScreenHelpSupport(&host);
  EXPECT_EQ(plain->findChild<kit::SettingsButton*>(QStringLiteral("helpReportIssue")), nullptr);
  // Taken from the second screen, which was built while the mail address was set; the later change
  // of the endpoint does not touch it.
  auto* mail = configured->findChild<kit::SettingsButton*>(QStringLiteral("helpEmailSupport"));
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->shownDescription(), QStringLiteral("help@example.org"));
}

// The Interface, Voice, help and report pages in light, dark and Arabic at 999 and 1000 pixels:
// only when CORVELLE_SCREENSHOT_DIR names a folder.
TEST_F(VoiceHelpTest, ScreenshotsOfTheInterfaceVoiceAndHelpPages) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no CORVELLE_SCREENSHOT_DIR";
  session().speechAvailable = true;
  prefs().setBool(QStringLiteral("voiceModeEnabled"), true);
  prefs().setString(QStringLiteral("support.contact_endpoint"), QStringLiteral("http://127.0.0.1:9/api/contact"));
  prefs().setString(QStringLiteral("support.email"), QStringLiteral("help@example.org"));
  prefs().setString(QStringLiteral("support.website_url"), QStringLiteral("http://127.0.0.1:9/"));
  const struct {
    const char* name;
    const char* brightness;
    const char* language;
  } looks[] = {{"light", "light", "en"}, {"dark", "dark", "en"}, {"arabic", "light", "ar"}};
  // Functions instead of finished widgets: each picture gets its own page, built after the theme
  // and the language of that look have been applied.
  const struct {
    const char* name;
    std::function<QWidget*()> make;
  } pages[] = {
      {"interface", [] { return new ScreenSettingsInterface(); }},
      {"voice",
       [] {
         auto* page = new ScreenSettingsVoice(sources({voice("Anna", "en-US", "enhanced", true)}));
         page->load();
         return page;
       }},
      {"help", [] { return new ScreenHelpSupport(); }},
      {"report",
       [] {
         // An incomplete form is submitted on purpose, so that the picture shows the validation
         // messages.
         auto* form = new ScreenReportIssue();
         form->emailField()->setText(QStringLiteral("nobody@nowhere"));
         form->submit();
         return form;
       }},
  };
  for (const auto& look : looks) {
    prefs().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.language)));
    for (const auto& page : pages) {
      for (int width : {999, 1000}) {
        SettingsHost host;
        host.resize(width, 1150);
        host.layout()->setContentsMargins(0, 0, 0, 0);
        host.layout()->addWidget(page.make());
        host.show();
        QTest::qWait(300);
        // The first arg() fills three places in one go and the second puts the width into the one
        // left over, giving names such as settings2_voice_dark_999.png. Three looks, four pages
        // and two widths make 24 of these.
        host.grab().save(QStringLiteral("%1/settings2_%2_%3_%4.png")
                             .arg(dir, QLatin1String(page.name), QLatin1String(look.name))
                             .arg(width));
        // The rows under the fold as well.
        if (auto* scroll = host.findChild<QScrollArea*>(QStringLiteral("page"))) {
          scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
          QTest::qWait(100);
          host.grab().save(QStringLiteral("%1/settings2_%2_%3_%4_end.png")
                               .arg(dir, QLatin1String(page.name), QLatin1String(look.name))
                               .arg(width));
        }
      }
    }
    // The Interface page's sheets and the dial, and the Voice page's language sheet.
    SettingsHost host;
    auto* page = new ScreenSettingsInterface();
    host.layout()->addWidget(page);
    host.show();
    const QString look_name = QLatin1String(look.name);
    // Both dialogs are opened while this array is being filled, so they are open together; the
    // loop then pictures and closes one after the other.
    const std::pair<const char*, QDialog*> sheets[] = {{"languages", page->openLanguageSheet()},
                                                       {"keepalive", page->openKeepAliveDial()}};
    for (const auto& [name, sheet] : sheets) {
      QTest::qWait(200);
      sheet->grab().save(QStringLiteral("%1/settings2_sheet_%2_%3.png").arg(dir, QLatin1String(name), look_name));
      sheet->reject();
    }
    auto* voicePage = new ScreenSettingsVoice(sources());
    host.layout()->addWidget(voicePage);
    voicePage->load();
    VoiceLanguageSheet* voiceSheet = voicePage->openLanguageSheet();
    voiceSheet->toggleChip(QStringLiteral("de_DE"));
    QTest::qWait(200);
    voiceSheet->grab().save(QStringLiteral("%1/settings2_sheet_voice_%2.png").arg(dir, look_name));
    voiceSheet->reject();
  }
  // The language belongs to the whole process, so it is set back to English for later tests.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}
