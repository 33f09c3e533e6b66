// The call page on fake ports: its states, Escape while waiting, leaving, the speech-model
// notice, and screenshots in light, dark and Arabic when CORVELLE_SCREENSHOT_DIR names a folder.
#include "call_fakes.h"
#include "characters/character_manager.h"
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "conversation/voice_entry.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/sidebar/chat_actions.h"
#include "shell/themes/app_theme.h"
#include "voice/ui/screen_voice.h"
#include "voice/ui/voice_views.h"
#include "voice/worker/voice_enhancement.h"
#include "widgets/voice_waveform.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QToolButton>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;

// The condition never holds, so the wait lasts its full 150 ms of real time and lets the shown
// widget lay out and paint. The fake clock does not move.
void settle(QWidget& w) {
  w.show();
  waitUntil([] { return false; }, 150);
}

// The widget is shown and settled even when no folder is named, so later checks can rely on that.
void shoot(QWidget& w, const QString& name) {
  settle(w);
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (!dir.isEmpty()) w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The page with its fakes. The lambdas below capture this, so a Page must stay where it was built.
// The screen is declared last and therefore destroyed before the fakes it uses.
struct Page {
  FakeClock clock;
  FakeRecognizer recognizer;
  RecordingSynth synth;
  // One callback per message sent, in order; calling it plays the model's reply.
  std::vector<std::function<void(const QString&, bool)>> streams;
  bool closed = false;
  bool modelsOpened = false;
  std::unique_ptr<ScreenVoice> screen;

  explicit Page(std::optional<QString> chatId = std::nullopt) {
    VoiceCallPorts ports;
    ports.recognizer = &recognizer;
    ports.synth = &synth;
    ports.clock = &clock;
    ports.prefs = &Preferences::instance();
    ports.chatId = chatId;
    ports.send = [this](const QString&, const QString&, std::function<void(const QString&, bool)> s) {
      streams.push_back(std::move(s));
    };
    // With the server never ready the words go out as heard, and the empty repunctuate port is not
    // needed.
    ports.onlineServerReady = [] { return false; };
    ports.newestAssistantText = [] { return QString(); };
    screen = std::make_unique<ScreenVoice>(std::move(ports), nullptr);
    // Leaving only sets a flag, so the widget and its loop can still be examined afterwards.
    screen->closePage = [this] { closed = true; };
    screen->openSpeechModels = [this] { modelsOpened = true; };
    screen->resize(420, 720);
    // Holds the animations at one phase, so pictures do not depend on when they were taken.
    screen->freezeAnimations(0.3);
  }
  VoiceCallLoop& loop() { return screen->loop(); }
  // Sent directly to the screen, so it needs no keyboard focus or active window, and it has been
  // handled by the time this returns.
  void escape() {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(screen.get(), &key);
  }
};

// Marks the onboarding as seen so that it does not come up over the page. The model name lives in
// the shared session, so TearDown clears it.
class CallScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::instance().setBool(QStringLiteral("voice_onboarding_shown"), true);
    VoiceEnhancementManager::resetForTesting();
    VoiceEnhancementManager::initialize();
    session().currentModelName = QStringLiteral("llama3.2:3b");
  }
  void TearDown() override {
    session().currentModelName.reset();
    VoiceEnhancementManager::resetForTesting();
  }
  TempHome home;
};

// Escape is tried twice: while the reply is awaited it does nothing, and once the last piece has
// arrived it closes both the page and the call.
TEST_F(CallScreenTest, StatesShowOnThePageAndEscapeWaitsForTheReply) {
  Page page;
  settle(*page.screen);
  auto* title = page.screen->findChild<QLabel*>(QStringLiteral("voiceTitle"));
  // The title drops the tag after the colon: llama3.2:3b is shown as llama3.2.
  EXPECT_EQ(title->text(), QStringLiteral("llama3.2"));
  EXPECT_TRUE(page.screen->findChild<QToolButton*>(QStringLiteral("voiceModeButton"))->isVisible());
  page.clock.advance(800);
  EXPECT_EQ(page.loop().state(), VoiceCallState::listening);
  EXPECT_TRUE(page.screen->findChild<VoiceWaveform*>(QStringLiteral("voiceWaveform"))->active());
  page.recognizer.say(QStringLiteral("what is new"), true);
  page.clock.advance(100);
  ASSERT_EQ(page.streams.size(), 1u);
  page.escape();
  EXPECT_FALSE(page.closed);
  // The closing piece updates the caption directly, so no clock step is needed before reading it.
  page.streams[0](QStringLiteral("Nothing much."), true);
  auto* caption = page.screen->findChild<QLabel*>(QStringLiteral("voiceCaption"));
  EXPECT_TRUE(caption->text().contains(QStringLiteral("Nothing much.")));
  page.escape();
  EXPECT_TRUE(page.closed);
  EXPECT_FALSE(page.loop().shown());
}

TEST_F(CallScreenTest, SettingsLeaveTheCallForTheVoiceSection) {
  Page page;
  QWidget* settingsOver = nullptr;
  // The hooks are shared by the whole process and this lambda refers to a local variable, so they
  // are emptied again before the test returns.
  voiceCallPageHooks().openVoiceSettings = [&](QWidget* context) { settingsOver = context; };
  settle(*page.screen);
  page.clock.advance(800);
  ASSERT_TRUE(page.recognizer.listening);
  page.screen->findChild<QToolButton*>(QStringLiteral("voiceSettingsButton"))->click();
  EXPECT_TRUE(page.closed);
  // The settings open over the page's window, not over the page, which is being left.
  EXPECT_EQ(settingsOver, page.screen->window());
  EXPECT_FALSE(page.recognizer.listening);
  EXPECT_FALSE(page.loop().shown());
  voiceCallPageHooks() = {};
}

TEST_F(CallScreenTest, WithoutASpeechModelThePageOffersOne) {
  Page page;
  // The page is already built, but the recogniser is only initialised when the first turn starts,
  // so this still takes effect.
  page.recognizer.ready = false;
  settle(*page.screen);
  page.clock.advance(800);
  auto* error = page.screen->findChild<QLabel*>(QStringLiteral("voiceError"));
  // The page shows its own translated notice here, not the loop's English error text, together
  // with a button leading to the speech models.
  EXPECT_EQ(error->text(), AppLocalizations::current().voiceCallNoSpeechModel());
  auto* get = page.screen->findChild<QWidget*>(QStringLiteral("voiceGetSpeechModel"));
  ASSERT_TRUE(get->isVisible());
  static_cast<QAbstractButton*>(get)->click();
  EXPECT_TRUE(page.modelsOpened);
}

TEST_F(CallScreenTest, GeometryOfTheRingAndTheWaveform) {
  // Waveform: full height without a level, 0.15 of it at level 0, a level past 1 as 1.
  const auto full = voiceWaveformBars(110, 0, std::nullopt);
  ASSERT_EQ(full.size(), 10);
  const double s0 = std::sin(0.0);
  EXPECT_NEAR(full[0].length(), (s0 + 1) / 2 * 22 + 8, 1e-9);
  EXPECT_NEAR(full[0].x1(), 55 - 18, 1e-9);
  EXPECT_NEAR(full[1].x1(), 55 + 40, 1e-9);
  EXPECT_NEAR(full[9].x1(), 55 + 40 + 40, 1e-9);
  EXPECT_NEAR(voiceWaveformBars(110, 0, 0.0)[0].length(), full[0].length() * 0.15, 1e-9);
  EXPECT_NEAR(voiceWaveformBars(110, 0, 4.0)[0].length(), full[0].length(), 1e-9);
  EXPECT_NEAR(voiceWaveformBars(110, 0, -1.0)[0].length(), full[0].length() * 0.15, 1e-9);

  // At rest there is a single circle and its radius is 79, the base from which the speaking rings
  // grow.
  const auto idle = voiceRingGeometry(VoiceCallState::idle, 170, 0.4, 1);
  ASSERT_EQ(idle.circles.size(), 1);
  EXPECT_DOUBLE_EQ(idle.circles[0].radius, 79);
  EXPECT_DOUBLE_EQ(idle.circles[0].alpha, 0.2);
  const auto listening = voiceRingGeometry(VoiceCallState::listening, 170, 0, 2.0);
  ASSERT_EQ(listening.strokes.size(), 28);
  // Stroke 0: θ = 0, so it reaches r + 3 + 14 × 0.5 at t = 0 with the level clamped to 1.
  EXPECT_NEAR(listening.strokes[0].length(), 3 + 7, 1e-9);
  // At level 0 the moving part drops out and each stroke keeps its base length of 3; stroke 5
  // stands for them here.
  EXPECT_NEAR(voiceRingGeometry(VoiceCallState::listening, 170, 0, 0).strokes[5].length(), 3, 1e-9);
  // The phase sets where the arc starts: 0.5 of a full turn is π. Its span stays below a half
  // turn, at 0.85π.
  const auto thinking = voiceRingGeometry(VoiceCallState::thinking, 170, 0.5, 0);
  EXPECT_NEAR(*thinking.arcStart, 3.14159265358979, 1e-9);
  EXPECT_NEAR(thinking.arcSpan, 0.85 * 3.14159265358979, 1e-9);
  // The two rings run half a phase apart, so phase 0.75 puts the second at 0.25. Their radii are
  // 79 + 13.5 = 92.5 and 79 + 4.5 = 83.5, and the second has alpha 0.75 × (1 - 0.25) = 0.5625, so
  // a ring fades as it grows.
  const auto speaking = voiceRingGeometry(VoiceCallState::speaking, 170, 0.75, 0);
  ASSERT_EQ(speaking.circles.size(), 2);
  EXPECT_NEAR(speaking.circles[0].radius, 79 + 18 * 0.75, 1e-9);
  EXPECT_NEAR(speaking.circles[1].radius, 79 + 18 * 0.25, 1e-9);
  EXPECT_NEAR(speaking.circles[1].alpha, 0.75 * 0.75, 1e-9);

  EXPECT_EQ(VoiceAvatarStage::initialFor(QString()), QStringLiteral("?"));
  EXPECT_EQ(VoiceAvatarStage::initialFor(QStringLiteral("nova")), QStringLiteral("N"));
}

TEST_F(CallScreenTest, CaptionSetsStageDirectionsApartAndTheTranscriptCopies) {
  VoiceCaptionPane pane;
  // A caption of nothing but spaces counts as none, so no empty markup is left behind.
  pane.setCaption(QStringLiteral("   "), true);
  EXPECT_TRUE(pane.html().isEmpty());
  // The second argument turns stage directions on: the asterisks disappear and the words between
  // them become italic.
  pane.setCaption(QStringLiteral("*sighs*"), true);
  EXPECT_EQ(pane.html().count(QStringLiteral("<i ")), 1);
  EXPECT_TRUE(pane.html().contains(QStringLiteral(">sighs</i>")));
  // Without a character the asterisks are text, and markup in a reply is never markup here.
  pane.setCaption(QStringLiteral("a <b>bold</b> *x*"), false);
  EXPECT_FALSE(pane.html().contains(QStringLiteral("<i ")));
  EXPECT_TRUE(pane.html().contains(QStringLiteral("&lt;b&gt;")));

  VoiceTranscriptSheet sheet({{QStringLiteral("Hello there"), true}, {QStringLiteral("Hi."), false}}, QColor(Qt::red),
                             QStringLiteral("Nova"));
  settle(sheet);
  const auto texts = sheet.findChildren<QLabel*>(QStringLiteral("voiceTranscriptText"));
  ASSERT_EQ(texts.size(), 2);
  // The menu runs its own loop: its first entry is chosen once it shows.
  QTimer::singleShot(100, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible()) {
        // Triggering an action from code does not close its menu, so close() is what ends the
        // menu's loop and lets the test go on.
        menu->actions().first()->trigger();
        menu->close();
      }
  });
  // A keyboard request goes straight to the first label, so no pointer position or focus is
  // involved.
  QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(2, 2));
  QApplication::sendEvent(texts[0], &menuKey);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Hello there"));
}

TEST_F(CallScreenTest, OnboardingEitherButtonKeepsItAway) {
  auto& prefs = Preferences::instance();
  // The fixture stored this key, and while it is there the dialog stays away.
  prefs.remove(QStringLiteral("voice_onboarding_shown"));
  EXPECT_TRUE(VoiceOnboardingDialog::shouldShow());
  VoiceOnboardingDialog::markDismissed();
  EXPECT_FALSE(VoiceOnboardingDialog::shouldShow());
  // Cleared so that the earlier dismissal cannot account for the last check; the click has to do
  // it.
  prefs.remove(QStringLiteral("voice_onboarding_dismissed"));
  VoiceOnboardingDialog dialog;
  dialog.findChild<QAbstractButton*>(QStringLiteral("voiceOnboardingGotIt"))->click();
  EXPECT_FALSE(VoiceOnboardingDialog::shouldShow());
}

// The button's object name ends in the name of the mode. One click stores the mode, reports the
// change once and closes the sheet.
TEST_F(CallScreenTest, ModeSheetStoresTheChoiceAndCloses) {
  int changed = 0;
  bool closedSheet = false;
  VoiceModeSelector selector([&] { ++changed; });
  selector.onClose = [&] { closedSheet = true; };
  selector.findChild<QAbstractButton*>(QStringLiteral("voiceMode_learning"))->click();
  EXPECT_EQ(VoiceEnhancementManager::conversationMode(), VoiceConversationMode::learning);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(closedSheet);
}

TEST_F(CallScreenTest, TheChatsCallButtonCallsItsCharacter) {
  CharacterManager::initialize();
  const CharacterCard card = CharacterManager::builtIns().first();
  ASSERT_TRUE(CharacterManager::bindToChat(QStringLiteral("chat-call"), card.id));
  QWidget* openedOver = nullptr;
  conversationVoiceHooks().openCall = [&](QWidget* context, std::function<void()>) { openedOver = context; };
  // Set before ChatActions is built, since the button reflects the current chat from the start. A
  // later change of chat shows only after refresh().
  session().currentChatUuid = QStringLiteral("chat-call");
  ChatActions actions;
  // isHidden() rather than isVisible(): the parent has not been shown yet, so isVisible() would be
  // false whatever the button's own state.
  EXPECT_FALSE(actions.callButton()->isHidden());
  EXPECT_EQ(actions.callButton()->toolTip(), AppLocalizations::current().voiceCallWith(card.name));
  shoot(actions, QStringLiteral("voice_chat_call_button"));
  actions.callButton()->click();
  EXPECT_EQ(openedOver, &actions);
  // The button also switches voice mode on, without which the call would go idle after each reply.
  EXPECT_TRUE(Preferences::instance().getBool(QStringLiteral("voiceModeEnabled"), false));
  // A chat without a character has no call button.
  session().currentChatUuid = QStringLiteral("chat-plain");
  actions.refresh();
  EXPECT_TRUE(actions.callButton()->isHidden());
  // The hook refers to a local variable and the chat id is in the shared session, so both are
  // cleared before returning.
  conversationVoiceHooks() = {};
  session().currentChatUuid.reset();
  CharacterManager::resetForTesting();
}

// Builds every view again for each look. The blocks below end each widget's life before the next
// begins, so a page never outlasts its look.
TEST_F(CallScreenTest, Screenshots) {
  CharacterManager::initialize();
  const CharacterCard card = CharacterManager::builtIns().first();
  ASSERT_TRUE(CharacterManager::bindToChat(QStringLiteral("chat-shot"), card.id));
  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    // Theme and language are applied before any widget of this look exists, so each is built with
    // them already in force.
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    const QString suffix = QLatin1Char('_') + QLatin1String(look.name);
    {
      Page page;
      shoot(*page.screen, QStringLiteral("voice_call_idle") + suffix);
      // The recogniser has no level or result callback until the loop calls listen(), so this step
      // has to come before the next two lines.
      page.clock.advance(800);
      page.recognizer.onLevel(-12);
      // Partial words first, for a picture of the call still listening; the same words as a final
      // result then move it on to thinking.
      page.recognizer.say(QStringLiteral("What should I cook tonight"), false);
      shoot(*page.screen, QStringLiteral("voice_call_listening") + suffix);
      page.recognizer.say(QStringLiteral("What should I cook tonight"), true);
      page.clock.advance(100);
      // Stops here if nothing was sent, since the next use of streams[0] would read past the end.
      ASSERT_EQ(page.streams.size(), 1u);
      shoot(*page.screen, QStringLiteral("voice_call_thinking") + suffix);
      page.streams[0](QStringLiteral("Try a **lemon pasta** with garlic, chilli and a handful of parsley."), true);
      // Time for the loop to reach speech. The failed ending after the picture then gives the
      // error view.
      page.clock.advance(1000);
      shoot(*page.screen, QStringLiteral("voice_call_speaking") + suffix);
      page.synth.finish(false);
      shoot(*page.screen, QStringLiteral("voice_call_error") + suffix);
      // The comparison goes through std::string because two char pointers would be compared by
      // address, not by content.
      EXPECT_EQ(page.screen->layoutDirection(), look.locale == std::string("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    }
    {
      // The newest assistant text is empty on this page, so the character has no opening line and
      // listening starts after 800 ms as in a plain call.
      Page page(QStringLiteral("chat-shot"));
      settle(*page.screen);
      page.clock.advance(800);
      page.recognizer.say(QStringLiteral("Tell me about the harbour"), true);
      page.clock.advance(100);
      ASSERT_EQ(page.streams.size(), 1u) << page.loop().errorText().toStdString() << page.recognizer.listens;
      page.streams[0](QStringLiteral("*leans on the railing* The boats come in at dawn, every single day."), true);
      page.clock.advance(1000);
      shoot(*page.screen, QStringLiteral("voice_call_character") + suffix);
      auto* title = page.screen->findChild<QLabel*>(QStringLiteral("voiceTitle"));
      EXPECT_EQ(title->toolTip(), card.name);
      // A character call offers no choice of conversation mode, so the button is hidden.
      EXPECT_FALSE(page.screen->findChild<QToolButton*>(QStringLiteral("voiceModeButton"))->isVisible());
    }
    {
      VoiceWaveform wave(160);
      wave.setActive(true);
      wave.setLevel(0.7);
      // A fixed time gives the bars the same shape in every run.
      wave.setTimeMs(1234);
      shoot(wave, QStringLiteral("voice_waveform") + suffix);
    }
    {
      VoiceModeSelector selector([] {});
      selector.resize(420, 560);
      shoot(selector, QStringLiteral("voice_modes") + suffix);
      VoiceOnboardingDialog dialog;
      shoot(dialog, QStringLiteral("voice_onboarding") + suffix);
      VoiceTranscriptSheet sheet(
          {{QStringLiteral("What should I cook tonight?"), true}, {QStringLiteral("Try a lemon pasta."), false}},
          QColor(0xB9, 0x71, 0x3F), QStringLiteral("Assistant"));
      sheet.resize(420, 300);
      shoot(sheet, QStringLiteral("voice_transcript") + suffix);
    }
  }
  // The language applies to the whole application, so English is put back for the tests that
  // follow.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  CharacterManager::resetForTesting();
}

}  // namespace
}  // namespace corvelle::test
