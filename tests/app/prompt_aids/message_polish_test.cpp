// Message polish: the prompt and preview, routing by mode against a loopback cloud peer and
// the tiny local model, and the sheet with the composer's button offscreen.

#include "chat_session/session_state.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "cloud_providers/cloud_usage_tracker.h"
#include "common/await_result.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "conversation/ui/message_input_area.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "platform/preferences.h"
#include "prompt_aids/message_polisher.h"
#include "prompt_aids/ui/polish_sheet.h"
#include "shell/themes/app_theme.h"

#include <QApplication>
#include <QCoroSignal>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <nlohmann/json.hpp>

#include <mutex>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace {

QString Q(const char* text) { return QString::fromUtf8(text); }

struct PolishHome {
  TempHome home;
  PolishHome(InferenceMode mode) {
    resetSessionForTesting();
    corvelle::platform::Preferences::setPrefix(Q("ollama."));
    session().sharedPrefs = &corvelle::platform::Preferences::instance();
    InferenceManager::instance().resetForTesting();
    corvelle::test::runTask(InferenceManager::instance().initialize());
    InferenceManager::instance().setModeSync(mode);
    CloudProviderManager::instance().resetForTesting();
    CloudInference::instance().resetForTesting();
    CloudUsageTracker::instance().resetForTesting();
  }
  ~PolishHome() {
    CloudUsageTracker::instance().resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    resetSessionForTesting();
  }
};

// The sheet shown now, if any.
PolishSheet* openSheet() {
  for (auto* w : QApplication::topLevelWidgets())
    if (w->isVisible())
      if (auto* sheet = w->findChild<PolishSheet*>()) return sheet;
  return nullptr;
}

}  // namespace

TEST(MessagePolish, PromptCarriesTheWholeMessageAndThePreviewIsCut) {
  const QString message = QString(250, QLatin1Char('a'));
  EXPECT_EQ(MessagePolisher::buildPrompt(Q("shorter"), message),
            Q("Rewrite this message to be more concise, roughly half the length. Output ONLY the rewritten message, "
              "no explanation:\n\n") +
                message);
  EXPECT_EQ(PolishSheet::previewText(message), QString(200, QLatin1Char('a')) + Q("…"));
  EXPECT_EQ(PolishSheet::previewText(QString(200, QLatin1Char('b'))), QString(200, QLatin1Char('b')));
  // A cut never splits an emoji.
  const QString emoji = QString(199, QLatin1Char('c')) + Q("😀") + Q("tail");
  EXPECT_EQ(PolishSheet::previewText(emoji), QString(199, QLatin1Char('c')) + Q("…"));
  QStringList keys;
  for (const auto& preset : MessagePolisher::presets()) keys << preset.key;
  EXPECT_EQ(keys, (QStringList{Q("clearer"), Q("professional"), Q("shorter"), Q("fix_typos")}));
  EXPECT_TRUE(MessagePolisher::buildPrompt(Q("louder"), message).isEmpty());
}

TEST(MessagePolish, OnlineModeAndOfflineWithoutAModelCannotPolish) {
  for (const InferenceMode mode : {InferenceMode::Online, InferenceMode::Offline}) {
    PolishHome home(mode);
    EXPECT_EQ(resultOf(MessagePolisher::rewrite(Q("Fix: helo"))), std::nullopt) << int(mode);
  }
}

// Cloud mode: one user message with the prompt, a cap of 256 tokens, the settings'
// temperature; the chunks joined in order and trimmed.
TEST(MessagePolish, CloudChunksAreJoinedAndTrimmed) {
  PolishHome home(InferenceMode::Cloud);
  HttpPeer peer;
  std::mutex mutex;
  std::vector<nlohmann::json> bodies;
  peer.server.set_keep_alive_timeout(1);
  peer.server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      bodies.push_back(nlohmann::json::parse(req.body));
    }
    res.set_content(
        "data: {\"choices\":[{\"delta\":{\"content\":\"  Hello\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\", world\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"!\\n\"}}]}\n\ndata: [DONE]\n\n",
        "text/event-stream");
  });
  peer.start();
  corvelle::platform::Preferences::instance().setString(Q("cloud.openai_base_url"), peer.url());
  auto& manager = CloudProviderManager::instance();
  manager.setActiveProvider(Q("openai"));
  manager.setApiKey(Q("openai"), Q("sk-test"));
  manager.setSelectedModel(Q("openai"), Q("gpt-4o"));

  const QString prompt = MessagePolisher::buildPrompt(Q("fix_typos"), Q("helo wrld"));
  EXPECT_EQ(resultOf(MessagePolisher::rewrite(prompt)), Q("Hello, world!"));
  std::lock_guard lock(mutex);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("max_completion_tokens", bodies[0].value("max_tokens", 0)), 256);
  // The settings' default temperature, which the wire leaves out.
  EXPECT_FALSE(bodies[0].contains("temperature"));
  const auto& sent = bodies[0]["messages"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["role"], "user");
  EXPECT_EQ(QString::fromStdString(sent[0]["content"].get<std::string>()), prompt);
}

TEST(MessagePolish, CloudFailureReachesTheCaller) {
  PolishHome home(InferenceMode::Cloud);
  HttpPeer peer;
  peer.server.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":{"message":"bad key"}})", "application/json");
  });
  peer.start();
  corvelle::platform::Preferences::instance().setString(Q("cloud.openai_base_url"), peer.url());
  auto& manager = CloudProviderManager::instance();
  manager.setActiveProvider(Q("openai"));
  manager.setApiKey(Q("openai"), Q("sk-test"));
  manager.setSelectedModel(Q("openai"), Q("gpt-4o"));
  EXPECT_ANY_THROW(resultOf(MessagePolisher::rewrite(Q("Fix: helo"))));
}

// The composer's button: shown from 3 characters while idle; a rewrite replaces the text with
// the caret at its end. A second chip while one runs does nothing; an empty answer keeps
// the sheet open with its chips working again.
TEST(MessagePolish, ComposerButtonAndSheet) {
  PolishHome home(InferenceMode::Cloud);
  MessageInputArea composer;
  ComposerInputs inputs;
  QStringList edits;
  inputs.onTextChanged = [&edits](const QString& text) { edits << text; };
  composer.setInputs(inputs);
  composer.resize(600, 160);
  composer.show();
  auto* field = composer.findChild<QPlainTextEdit*>(Q("composerField"));
  auto* button = composer.findChild<QToolButton*>(Q("composerPolish"));
  ASSERT_TRUE(field && button);
  field->setPlainText(Q("  hi  "));
  EXPECT_FALSE(button->isVisibleTo(&composer));
  field->setPlainText(Q("  helo wrld  "));
  EXPECT_TRUE(button->isVisibleTo(&composer));
  EXPECT_FALSE(button->icon().isNull());  // drawn when it first shows
  inputs.isIdle = false;
  composer.setInputs(inputs);
  EXPECT_FALSE(button->isVisibleTo(&composer));
  inputs.isIdle = true;
  composer.setInputs(inputs);
  ASSERT_TRUE(button->isVisibleTo(&composer));

  button->click();
  ASSERT_TRUE(waitUntil([] { return openSheet() != nullptr; }));
  PolishSheet* sheet = openSheet();
  QStringList prompts;
  QPushButton gate;
  std::optional<QString> answer;
  sheet->rewriter = [&](QString prompt) -> QCoro::Task<std::optional<QString>> {
    prompts << prompt;
    co_await qCoro(&gate, &QPushButton::clicked);
    co_return answer;
  };
  auto* clearer = sheet->findChild<QToolButton*>(Q("polishChip_clearer"));
  auto* shorter = sheet->findChild<QToolButton*>(Q("polishChip_shorter"));
  ASSERT_TRUE(clearer && shorter);

  answer = Q("");
  clearer->click();
  EXPECT_EQ(sheet->running(), Q("clearer"));
  EXPECT_FALSE(shorter->isEnabled());
  corvelle::test::runTask(sheet->polish(Q("shorter")), 1000);  // returns at once
  EXPECT_EQ(prompts, QStringList{MessagePolisher::buildPrompt(Q("clearer"), Q("helo wrld"))});
  gate.click();
  ASSERT_TRUE(waitUntil([sheet] { return !sheet->running(); }));
  EXPECT_TRUE(shorter->isEnabled());
  EXPECT_EQ(openSheet(), sheet);
  EXPECT_EQ(field->toPlainText(), Q("  helo wrld  "));

  answer = Q("Hello, world.");
  edits.clear();
  shorter->click();
  gate.click();
  ASSERT_TRUE(waitUntil([field] { return field->toPlainText() == Q("Hello, world."); }));
  EXPECT_EQ(field->textCursor().position(), field->toPlainText().size());
  EXPECT_EQ(edits.value(edits.size() - 1), Q("Hello, world."));
  EXPECT_EQ(openSheet(), nullptr);
}

// Pictures of the sheet in each look, for a person to check by eye; runs only when
// CORVELLE_SCREENSHOT_DIR names a folder.
TEST(MessagePolish, ScreenshotsInEachLook) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no CORVELLE_SCREENSHOT_DIR";
  PolishHome home(InferenceMode::Cloud);
  struct Look {
    const char* name;
    const char* brightness;
    const char* language;
  } looks[] = {{"light", "light", "en"}, {"dark", "dark", "en"}, {"arabic", "light", "ar"}};
  for (const Look& look : looks) {
    corvelle::platform::Preferences::instance().setString(Q("brightness"), Q(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(Q(look.language)));
    QDialog surface;
    auto* sheet = new PolishSheet(QString(250, QLatin1Char('w')).replace(QLatin1Char('w'), Q("word ")).left(250),
                                  &surface, &surface);
    sheet->resize(520, 260);
    surface.resize(520, 260);
    surface.show();
    QTest::qWait(100);
    surface.grab().save(dir + Q("/polish_sheet_") + Q(look.name) + Q(".png"));
    MessageInputArea composer;
    composer.resize(600, 140);
    composer.setText(Q("could you maybe check this text"));
    composer.show();
    QTest::qWait(50);
    composer.grab().save(dir + Q("/polish_composer_") + Q(look.name) + Q(".png"));
  }
  Localization::instance().apply(QLocale(Q("en")));
}
