// The main screen's start on a real home with the production model sources: the selected
// downloaded model loads by itself and answers, cloud and online mode pick their model, a
// crash in the last run leads to safe mode, and an empty home reaches a working chat.

#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_searcher.h"
#include "chat_store/conversation_branch_manager.h"
#include "chat_store/model_picker.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/model_selector_sheet.h"
#include "chat_store/ui/sidebar_chat_list_model.h"
#include "chat_store/ui/text_prompt_sheet.h"
#include "chat_turns/regenerate.h"
#include "chat_turns/sender.h"
#include "chat_turns/turn_dispatch.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "common/gzip_body.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "conversation/message_list_model.h"
#include "conversation/ui/chat_column.h"
#include "conversation/ui/chat_list_view.h"
#include "conversation/ui/message/message_actions.h"
#include "conversation/ui/message/message_item.h"
#include "conversation/ui/message/rich_message_painter.h"
#include "conversation/ui/message_input_area.h"
#include "conversation/ui/message_item_painter.h"
#include "l10n/gen/app_localizations.h"
#include "l10n/localization.h"
#include "model_library/custom_model_manager.h"
#include "model_library/download_engine.h"
#include "model_library/local_model_manager.h"
#include "model_library/model_hub.h"
#include "model_library/ui/screen_local_models.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "shell/keyboard_shortcuts.h"
#include "shell/main_app.h"
#include "shell/page_frame.h"
#include "startup/app_quit.h"
#include "startup/auth_gate.h"
#include "startup/message_rendering_wiring.h"
#include "startup/page_context_wiring.h"
#include "telemetry/crash_sentinel.h"
#include "tiny_model_facade.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::runTask;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace {

constexpr int kLoad = 120000;
// Steps of the screens that wait on background work; generous for a busy two-core machine.
constexpr int kUi = 60000;

// A screenshot of a widget when CORVELLE_SCREENSHOTS names a folder.
void shoot(QWidget* widget, const char* name) {
  const QString folder = qEnvironmentVariable("CORVELLE_SCREENSHOTS");
  if (folder.isEmpty() || !widget) return;
  QDir().mkpath(folder);
  QApplication::processEvents();
  widget->grab().save(folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

// Whether typing goes to the composer of the main screen.
bool inComposer(MainApp* screen) {
  QWidget* focus = screen->window()->focusWidget();
  return focus && screen->chatColumn()->composer()->isAncestorOf(focus) && qobject_cast<QPlainTextEdit*>(focus);
}

struct FirstStart : ::testing::Test {
  TempHome home;
  void SetUp() override {
    resetSessionForTesting();
    ChatListStore::resetForTesting();
    TurnDispatch::instance().resetForTesting();
    corvelle::test::resetLocalInference();
    LocalModelManager::instance().resetForTesting();
    CustomModelManager::instance().resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    CloudInference::instance().resetForTesting();
    session().sharedPrefs = &Preferences::instance();
    // Past the welcome flow: these homes start at the main screen and its first-start aids.
    Preferences::instance().setBool(QStringLiteral("welcomeFinished"), true);
    // A light engine: two threads, a small context, no cache compression.
    InferenceConfig config = corvelle::test::tinyModelConfig();
    config.maxTokens = 24;
    ASSERT_TRUE(runTask(InferenceManager::instance().saveConfig(config)));
    InferenceManager::instance().resetForTesting();
  }
  void TearDown() override {
    runTask(LocalInference::instance().unloadModel(), kLoad);
    LocalModelManager::instance().resetForTesting();
    CustomModelManager::instance().resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    RuntimeRegistry::instance().clearForTesting();
    ChatListStore::resetForTesting();
    sender::setBackendSetupOpener({});
    sender::setPageFetcher({});
    resetSessionForTesting();
  }
  Preferences& prefs() { return Preferences::instance(); }

  // The tiny model as a downloaded catalogue model: its file in the models folder, its record
  // in the downloaded list. Answers the file's path.
  QString seedDownloaded(const QString& id) {
    auto& manager = LocalModelManager::instance();
    EXPECT_TRUE(runTask(manager.initialize()));
    const LocalModel entry = *manager.catalogueEntry(id);
    const QString path = manager.modelFilePath(entry, entry.modelFormat);
    QFile::remove(path);
    EXPECT_TRUE(QFile::copy(corvelle::test::tinyChatModel(QStringLiteral("corvelle-tiny-mistral.gguf")), path));
    const LocalModel done = entry.copyWith({.filePath = path,
                                            .isDownloaded = true,
                                            .downloadedAt = QDateTime::currentDateTime(),
                                            .downloadProgress = 100,
                                            .downloadStatus = DownloadTaskStatus::Complete});
    prefs().setStringList(QStringLiteral("downloaded_models"), {QString::fromStdString(done.toJson().dump())});
    manager.resetForTesting();
    return path;
  }

  // Shows the main screen and waits until its start-up chose (and loaded) the model.
  std::unique_ptr<MainApp> start() {
    auto screen = std::make_unique<MainApp>();
    QSignalSpy finished(screen.get(), &MainApp::startupFinished);
    screen->resize(1100, 760);
    screen->show();
    EXPECT_TRUE(waitUntil([&] { return finished.count() > 0; }, kLoad));
    return screen;
  }

  QString send(const QString& text, TurnView view = {}) {
    QString reply;
    EXPECT_TRUE(runTask([&]() -> QCoro::Task<> { reply = co_await sender::send(text, view); }(), kLoad));
    return reply;
  }
};

}  // namespace

TEST_F(FirstStart, OfflineLoadsTheSelectedDownloadedModelAndAnswers) {
  const QString path = seedDownloaded(QStringLiteral("gemma-3-270m-q4"));
  prefs().setInt(QStringLiteral("inference_mode"), 1);
  prefs().setString(QStringLiteral("model"), QStringLiteral("gemma-3-270m-q4"));
  auto screen = start();
  auto& engine = LocalInference::instance();
  ASSERT_TRUE(engine.isModelLoaded());
  EXPECT_EQ(engine.loadedModelPath(), path);
  EXPECT_EQ(session().currentModelName, QStringLiteral("gemma-3-270m-q4"));
  EXPECT_EQ(prefs().getString(QStringLiteral("selected_local_model_id")), QStringLiteral("gemma-3-270m-q4"));
  // The load's crash marker is gone once it finished; the dialog closed.
  EXPECT_FALSE(prefs().containsKey(QLatin1String(CrashSentinel::kModelKey)));
  EXPECT_FALSE(screen->loadingDialogOpen());
  EXPECT_FALSE(session().modelLoading);
  // The first message is answered at once.
  send(QStringLiteral("Hello"));
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages().last().text, QStringLiteral("Hello"));
  EXPECT_EQ(ChatListStore::instance().count(), 1);
}

TEST_F(FirstStart, OfflineWithAGoneModelSwitchesToTheDefaultAndAlreadyLoadedOpensNoDialog) {
  seedDownloaded(QStringLiteral("gemma-3-270m-q4"));
  prefs().setInt(QStringLiteral("inference_mode"), 1);
  prefs().setString(QStringLiteral("model"), QStringLiteral("deleted-model"));
  auto first = start();
  EXPECT_EQ(session().currentModelName, QStringLiteral("gemma-3-270m-q4"));
  EXPECT_EQ(prefs().getString(QStringLiteral("model")), QStringLiteral("gemma-3-270m-q4"));
  ASSERT_TRUE(LocalInference::instance().isModelLoaded());
  first.reset();
  // A second screen with the model already in the engine stores the choice and loads nothing.
  int dialogs = 0;
  QObject watcher;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &watcher, [&dialogs] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("loading_model_dialog") && w->isVisible()) ++dialogs;
  });
  poll.start(1);
  auto second = start();
  EXPECT_EQ(dialogs, 0);
  EXPECT_TRUE(LocalInference::instance().isModelLoaded());
}

TEST_F(FirstStart, CloudModePicksTheProvidersModel) {
  auto& manager = CloudProviderManager::instance();
  manager.initialize();
  manager.setActiveProvider(QStringLiteral("openai"));
  manager.setApiKey(QStringLiteral("openai"), QStringLiteral("sk-test"));
  const auto known = manager.activeProvider()->getKnownModels();
  ASSERT_FALSE(known.isEmpty());
  prefs().setInt(QStringLiteral("inference_mode"), 3);
  auto screen = start();
  EXPECT_EQ(session().currentModelName, known.front().id);
  EXPECT_EQ(session().currentModelDisplayName, known.front().name);
  EXPECT_EQ(session().currentModelMultimodal, known.front().supportsVision);
  EXPECT_EQ(manager.getSelectedModel(QStringLiteral("openai")), known.front().id);

  // With no provider the title says the cloud is not set up.
  manager.setActiveProvider(std::nullopt);
  resetSessionForTesting();
  session().sharedPrefs = &prefs();
  auto again = start();
  EXPECT_EQ(session().currentModelDisplayName, QStringLiteral("Cloud AI (not configured)"));
}

TEST_F(FirstStart, OnlineModePicksTheServersModel) {
  HttpPeer server;
  server.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[{"name":"alpha:latest"},{"name":"beta:7b"}]})", "application/json");
  });
  server.start();
  prefs().setInt(QStringLiteral("inference_mode"), 0);
  prefs().setString(QStringLiteral("defaultOnlineModel"), QStringLiteral("beta:7b"));
  session().ollamaHost = server.url();
  auto screen = start();
  EXPECT_EQ(session().currentModelName, QStringLiteral("beta:7b"));
  EXPECT_EQ(prefs().getString(QStringLiteral("model")), QStringLiteral("beta:7b"));
  EXPECT_EQ(session().currentModelDisplayName, std::nullopt);
}

TEST_F(FirstStart, AStartAfterACrashedLoadAsksAndLoadsInSafeMode) {
  seedDownloaded(QStringLiteral("gemma-3-270m-q4"));
  prefs().setInt(QStringLiteral("inference_mode"), 1);
  prefs().setString(QStringLiteral("model"), QStringLiteral("gemma-3-270m-q4"));
  // Cache compression on: safe mode is what turns it off.
  InferenceConfig config = corvelle::test::tinyModelConfig();
  config.maxTokens = 24;
  config.kvCacheCompression = QStringLiteral("tq4");
  config.mode = InferenceMode::Offline;
  ASSERT_TRUE(runTask(InferenceManager::instance().saveConfig(config)));
  InferenceManager::instance().resetForTesting();
  // What a load that killed the process leaves behind.
  CrashSentinel::markLoadStart(QStringLiteral("gemma-3-270m-q4"), 0);

  auto screen = std::make_unique<MainApp>();
  QSignalSpy finished(screen.get(), &MainApp::startupFinished);
  screen->resize(1100, 760);
  screen->show();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    box = screen->findChild<QMessageBox*>(QStringLiteral("crashDialog"));
    return box && box->isVisible();
  }));
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Model failed to load"));
  EXPECT_TRUE(box->text().contains(QStringLiteral("\"gemma-3-270m-q4\"")));
  // Nothing is chosen or loaded while the question is open.
  QTest::qWait(50);
  EXPECT_FALSE(LocalInference::instance().isModelLoaded());
  EXPECT_EQ(finished.count(), 0);
  QAbstractButton* enable = nullptr;
  for (auto* button : box->buttons())
    if (button->text() == QStringLiteral("Enable Safe Mode")) enable = button;
  ASSERT_NE(enable, nullptr);
  enable->click();
  ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, kLoad));
  EXPECT_TRUE(prefs().getBool(QStringLiteral("safe_mode_enabled"), false));
  ASSERT_TRUE(LocalInference::instance().isModelLoaded());
  const auto loaded = LocalInference::instance().loadedConfig();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->gpuLayers, 0);
  EXPECT_EQ(loaded->kvCacheCompression, QStringLiteral("off"));
}

// An empty home: the title asks for a model, the picker opens with no server and offers the
// local models, "Download more models" and the other back ends; a send is refused before
// anything is stored and keeps its text; an imported tiny model then answers.
TEST_F(FirstStart, AnEmptyHomeReachesAWorkingChatWithAnImportedModel) {
  AuthGate gate;
  gate.resize(1200, 800);
  gate.show();
  ASSERT_TRUE(waitUntil([&gate] { return gate.loadReport().has_value(); }, kLoad));
  MainApp* screen = gate.mainScreen();
  ASSERT_TRUE(
      waitUntil([&] { return screen->findChild<QLabel*>(QStringLiteral("modelSelectorLabel")) != nullptr; }, kUi));
  auto* title = screen->findChild<QLabel*>(QStringLiteral("modelSelectorLabel"));
  ASSERT_TRUE(waitUntil([&] { return title->text() == QStringLiteral("Select Model"); }, kUi));
  shoot(&gate, "empty-home-1-start");

  // The picker opens in online mode with no server at all.
  auto* selector = screen->findChild<QWidget*>(QStringLiteral("modelSelector"));
  ASSERT_NE(selector, nullptr);
  QTest::mouseClick(selector, Qt::LeftButton, {}, selector->rect().center());
  ModelSelectorSheet* sheet = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->objectName() == QLatin1String("modelPickerDialog") && w->isVisible())
            sheet = w->findChild<ModelSelectorSheet*>();
        return sheet && !sheet->shownEntries().isEmpty() &&
               sheet->shownEntries().contains(model_row_ids::kConfigureOnline);
      },
      kUi));
  const QStringList entries = sheet->shownEntries();
  EXPECT_TRUE(entries.contains(model_row_ids::kManageLocal));
  EXPECT_TRUE(entries.contains(model_row_ids::kConfigureCloud));
  EXPECT_TRUE(entries.contains(model_row_ids::kConfigureOnline));
  shoot(sheet->window(), "empty-home-2-picker");
  sheet->window()->close();

  // A send with nothing to answer it: refused before anything is stored, the text kept.
  auto* composer = screen->chatColumn()->composer();
  composer->setText(QStringLiteral("Hello there"));
  composer->sendCurrent();
  QApplication::processEvents();
  EXPECT_EQ(composer->text(), QStringLiteral("Hello there"));
  EXPECT_EQ(ChatListStore::instance().count(), 0);
  EXPECT_FALSE(session().currentChatUuid.has_value());
  auto* bar = gate.findChild<QLabel*>(QStringLiteral("snackBarText"));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), QStringLiteral("Choose a model to chat with"));
  auto* action = gate.findChild<QPushButton*>(QStringLiteral("snackBarAction"));
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->text(), QStringLiteral("Select Model"));
  shoot(&gate, "empty-home-3-refused");
  // Its button opens the picker.
  action->click();
  ASSERT_TRUE(waitUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->objectName() == QLatin1String("modelPickerDialog") && w->isVisible()) return true;
        return false;
      },
      kUi));
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("modelPickerDialog")) w->close();

  // Import the tiny model into the library and load it from its card.
  CustomModelManager::acceptTerms();
  // Imports start at 10 MB: a wider tiny model.
  const QString file = home.file(QStringLiteral("my-tiny.gguf"));
  corvelle::test::TinyGgufOptions wide;
  wide.embeddingWidth = 256;
  wide.feedForwardWidth = 1536;
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(file.toStdString(), wide, &error)) << error;
  bool added = false;
  ASSERT_TRUE(
      runTask([&]() -> QCoro::Task<> { added = co_await CustomModelManager::instance().addCustomModel(file); }()));
  ASSERT_TRUE(added);
  auto* library = new ScreenLocalModels();
  corvelle::platform::detach(Navigator::of(screen).push([library](QDialog*) -> QWidget* { return library; }),
                             "library");
  ASSERT_TRUE(waitUntil([&] { return !library->isLoading() && library->isVisible(); }, kUi));
  library->refresh();
  auto* card = library->findChild<QWidget*>(QStringLiteral("customCard"));
  ASSERT_NE(card, nullptr);
  shoot(&gate, "empty-home-4-library");
  QAction* load = nullptr;
  for (auto* button : card->findChildren<QToolButton*>())
    if (button->menu())
      for (QAction* a : button->menu()->actions())
        if (a->text() == QStringLiteral("Load Model")) load = a;
  ASSERT_NE(load, nullptr);
  load->trigger();
  ASSERT_TRUE(waitUntil([] { return LocalInference::instance().isModelLoaded(); }, kLoad));
  EXPECT_EQ(InferenceManager::instance().config().mode, InferenceMode::Offline);
  EXPECT_EQ(prefs().getInt(QStringLiteral("inference_mode"), 0), 1);
  ASSERT_TRUE(Navigator::of(screen).pop());

  // The kept text now goes through and is answered.
  ASSERT_TRUE(waitUntil([&] { return screen->isVisible(); }, kUi));
  // The model's own name, never the file's.
  EXPECT_EQ(title->text(), QStringLiteral("corvelle-tiny"));
  composer->sendCurrent();
  ASSERT_TRUE(waitUntil([] { return messages().size() == 2 && session().replyIdle; }, kLoad));
  EXPECT_EQ(messages().last().text, QStringLiteral("Hello there"));
  EXPECT_EQ(ChatListStore::instance().count(), 1);
  EXPECT_TRUE(composer->text().isEmpty());
  shoot(&gate, "empty-home-5-chat");

  // The start-up gave the turn its page reader: a link brings the page's text along.
  HttpPeer reader;
  reader.server.Get(R"(/(.*))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("The page says hello.", "text/plain");
  });
  reader.start();
  prefs().setString(QStringLiteral("chat.page_reader_base_url"), reader.url(QStringLiteral("/")));
  send(QStringLiteral("Read https://example.org/news please"));
  ASSERT_EQ(messages().size(), 4);
  EXPECT_TRUE(messages()[1].text.startsWith(
      QStringLiteral("[Context from https://example.org/news]\nThe page says hello.\n[End context]\n\nRead")));
}

TEST(SendRefusal, EachBackEndSaysWhatIsMissing) {
  TempHome home;
  resetSessionForTesting();
  corvelle::test::resetLocalInference();
  CloudProviderManager::instance().resetForTesting();
  bool opened = false;
  sender::setBackendSetupOpener([&opened] { opened = true; });
  const auto local = sender::refusalFor(TurnBackend::Local);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->text.startsWith(QStringLiteral("No local model loaded.")));
  EXPECT_EQ(local->actionLabel, QStringLiteral("Select Model"));
  local->action();
  EXPECT_TRUE(opened);
  EXPECT_EQ(sender::refusalFor(TurnBackend::OnlineServer)->text, QStringLiteral("Choose a model to chat with"));
  session().ollamaHost = QStringLiteral("http://127.0.0.1:1");
  EXPECT_EQ(sender::refusalFor(TurnBackend::OnlineServer)->text, QStringLiteral("No model selected"));
  session().currentModelName = QStringLiteral("llama3");
  EXPECT_FALSE(sender::refusalFor(TurnBackend::OnlineServer).has_value());
  EXPECT_TRUE(sender::refusalFor(TurnBackend::Cloud).has_value());
  sender::setBackendSetupOpener({});
  resetSessionForTesting();
}

TEST(PageContext, TheReaderAnswersPlainTextCutAt12000) {
  TempHome home;
  HttpPeer reader;
  QString accept;
  reader.server.Get(R"(/(.*))", [&accept](const httplib::Request& req, httplib::Response& res) {
    accept = QString::fromStdString(req.get_header_value("Accept"));
    if (req.target.find("missing") != std::string::npos) {
      res.status = 404;
      return;
    }
    if (req.target.find("long") != std::string::npos) {
      res.set_content(std::string(13000, 'x'), "text/plain");
      return;
    }
    if (req.target.find("exact") != std::string::npos) {
      res.set_content(std::string(12000, 'e'), "text/plain");
      return;
    }
    // Far more than the cut needs, and more than the cap of a compressed page.
    if (req.target.find("huge") != std::string::npos) {
      res.set_content(std::string(16 << 20, 'h'), "text/plain");
      return;
    }
    // Compressed although not asked for: a page, and one far over the cap once unpacked.
    if (req.target.find("packed") != std::string::npos || req.target.find("bomb") != std::string::npos) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(
          corvelle::test::gzipped(req.target.find("bomb") != std::string::npos ? std::string(64 << 20, 'b')
                                                                               : "Title: packed\n" + req.target),
          "text/plain");
      return;
    }
    res.set_content("Title: the page\n" + req.target, "text/plain");
  });
  reader.start();
  Preferences::instance().setString(QStringLiteral("chat.page_reader_base_url"), reader.url(QStringLiteral("/")));
  std::optional<QString> page;
  ASSERT_TRUE(
      runTask([&]() -> QCoro::Task<> { page = co_await fetchPageContext(QStringLiteral("https://example.org/a")); }()));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, QStringLiteral("Title: the page\n/https://example.org/a"));
  EXPECT_EQ(accept, QStringLiteral("text/plain"));
  ASSERT_TRUE(runTask(
      [&]() -> QCoro::Task<> { page = co_await fetchPageContext(QStringLiteral("https://example.org/long")); }()));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->size(), 12000 + QStringLiteral("\n\n[Content truncated]").size());
  EXPECT_TRUE(page->endsWith(QStringLiteral("\n\n[Content truncated]")));
  ASSERT_TRUE(runTask(
      [&]() -> QCoro::Task<> { page = co_await fetchPageContext(QStringLiteral("https://example.org/missing")); }()));
  EXPECT_FALSE(page.has_value());
  ASSERT_TRUE(runTask(
      [&]() -> QCoro::Task<> { page = co_await fetchPageContext(QStringLiteral("https://example.org/packed")); }()));
  EXPECT_EQ(page, QStringLiteral("Title: packed\n/https://example.org/packed"));
  ASSERT_TRUE(runTask(
      [&]() -> QCoro::Task<> { page = co_await fetchPageContext(QStringLiteral("https://example.org/bomb")); }()));
  EXPECT_FALSE(page.has_value());
  ASSERT_TRUE(runTask(
      [&]() -> QCoro::Task<> { page = co_await fetchPageContext(QStringLiteral("https://example.org/exact")); }()));
  EXPECT_EQ(page, QString(12000, QLatin1Char('e')));
  ASSERT_TRUE(runTask(
      [&]() -> QCoro::Task<> { page = co_await fetchPageContext(QStringLiteral("https://example.org/huge")); }()));
  EXPECT_EQ(page, QString(12000, QLatin1Char('h')) + QStringLiteral("\n\n[Content truncated]"));

  // No reader chosen: nothing is asked of anyone.
  accept.clear();
  Preferences::instance().remove(QStringLiteral("chat.page_reader_base_url"));
  ASSERT_TRUE(
      runTask([&]() -> QCoro::Task<> { page = co_await fetchPageContext(QStringLiteral("https://example.org/a")); }()));
  EXPECT_FALSE(page.has_value());
  EXPECT_TRUE(accept.isEmpty());
}

// A reader that keeps sending a byte now and then still meets the one deadline of the answer.
TEST(PageContext, ATricklingReaderMeetsTheDeadline) {
  TempHome home;
  HttpPeer reader;
  reader.server.Get(R"(/(.*))", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 30; ++i) {
        if (!sink.write("x", 1)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      sink.done();
      return true;
    });
  });
  reader.start();
  Preferences::instance().setString(QStringLiteral("chat.page_reader_base_url"), reader.url(QStringLiteral("/")));
  setPageReaderTimeoutForTesting(1000);
  std::optional<QString> page = QStringLiteral("unset");
  ASSERT_TRUE(
      runTask([&]() -> QCoro::Task<> { page = co_await fetchPageContext(QStringLiteral("https://example.org/a")); }()));
  setPageReaderTimeoutForTesting(0);
  EXPECT_FALSE(page.has_value()) << page->size();
}

// A download cut by a quit leaves its ".part": the next start lists the model as paused with
// "Resume", which asks the server only for the missing bytes.
TEST_F(FirstStart, AnInterruptedDownloadIsListedAfterARestartWithResume) {
  HttpPeer hub;
  std::mutex lock;
  QStringList ranges;
  hub.server.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> guard(lock);
    ranges << QString::fromStdString(req.get_header_value("Range"));
    res.status = 404;
  });
  hub.start();
  ModelHub::setBaseUrl(hub.url());
  auto& manager = LocalModelManager::instance();
  ASSERT_TRUE(runTask(manager.initialize()));
  manager.freeStorageBytes = []() { return qint64(0); };
  const LocalModel model = *manager.catalogueEntry(QStringLiteral("gemma-3-270m-q4"));
  const qint64 expected = model.sizeForFormat(model.modelFormat).value_or(model.sizeBytes);
  ASSERT_GT(expected, 0);
  const QString target = manager.modelFilePath(model, model.modelFormat);
  QFile part(DownloadEngine::partPath(target));
  ASSERT_TRUE(part.open(QIODevice::WriteOnly));
  part.write(QByteArray(expected / 4 + 1, 'x'));
  part.close();
  // A cut transfer leaves what its part is checked against beside it; a part without it starts again.
  QFile validator(DownloadEngine::validatorPath(target));
  ASSERT_TRUE(validator.open(QIODevice::WriteOnly));
  validator.write(
      QJsonDocument(QJsonObject{{QStringLiteral("url"), QUrl(*model.urlForFormat(model.modelFormat)).toString()},
                                {QStringLiteral("etag"), QStringLiteral("\"v1\"")}})
          .toJson());
  validator.close();
  manager.resetForTesting();

  auto screen = std::make_unique<ScreenLocalModels>();
  screen->resize(1000, 1500);
  screen->show();
  ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
  QWidget* card = nullptr;
  for (auto* w : screen->findChildren<QWidget*>(QStringLiteral("availableCard")))
    if (w->property("modelId").toString() == model.id) card = w;
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("statusWord"))->text(), QStringLiteral("Paused"));
  EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("progressLine"))->text(),
            QStringLiteral("25% (Paused - tap Resume to continue)"));
  auto* resume = card->findChild<QPushButton*>(QStringLiteral("resumeButton"));
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(resume->text(), QStringLiteral("Resume"));
  shoot(screen.get(), "interrupted-download");
  resume->click();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !ranges.isEmpty();
  }));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(ranges.first(), QStringLiteral("bytes=%1-").arg(expected / 4 + 1));
  ModelHub::setBaseUrl(QString());
}

// The half of the next test that runs in a child process: the main screen in the parent's
// home loads the model and starts a reply, which blocks in its first piece until the parent
// kills the process.
TEST(FirstStartChild, RepliesUntilKilled) {
  const QByteArray home = qgetenv("CORVELLE_KILLED_REPLY_HOME");
  if (home.isEmpty()) GTEST_SKIP() << "run by FirstStart.AReplyKilledMidWayAsksNothingAtTheNextStart";
  qputenv("CORVELLE_HOME", home);
  Preferences::resetForTesting();
  Preferences::setPrefix(qEnvironmentVariable("CORVELLE_KILLED_REPLY_PREFIX"));
  resetSessionForTesting();
  corvelle::test::resetLocalInference();
  session().sharedPrefs = &Preferences::instance();
  InferenceManager::instance().resetForTesting();
  LocalModelManager::instance().resetForTesting();
  MainApp screen;
  QSignalSpy finished(&screen, &MainApp::startupFinished);
  screen.show();
  ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, kLoad));
  ASSERT_TRUE(LocalInference::instance().isModelLoaded());
  SendOptions options;
  options.onStream = [](const QString&, bool done) {
    if (done) return;
    std::fputs("replying\n", stdout);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  corvelle::platform::detach(sender::send(QStringLiteral("Tell me a long story"), {}, options), "child send");
  waitUntil([] { return false; }, kLoad);
  FAIL() << "the reply never streamed";
}

// A process killed in the middle of a reply is no crash of the model: the next start asks
// nothing and loads the model.
TEST_F(FirstStart, AReplyKilledMidWayAsksNothingAtTheNextStart) {
  seedDownloaded(QStringLiteral("gemma-3-270m-q4"));
  prefs().setInt(QStringLiteral("inference_mode"), 1);
  prefs().setString(QStringLiteral("model"), QStringLiteral("gemma-3-270m-q4"));
  InferenceConfig config = corvelle::test::tinyModelConfig();
  config.maxTokens = 400;
  config.mode = InferenceMode::Offline;
  ASSERT_TRUE(runTask(InferenceManager::instance().saveConfig(config)));

  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("CORVELLE_KILLED_REPLY_HOME"), home.path());
  env.insert(QStringLiteral("CORVELLE_KILLED_REPLY_PREFIX"), Preferences::prefix());
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::SeparateChannels);
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=FirstStartChild.*")});
  ASSERT_TRUE(child.waitForStarted());
  QByteArray out;
  ASSERT_TRUE(waitUntil(
      [&] {
        out += child.readAllStandardOutput();
        return out.contains("replying\n") || child.state() == QProcess::NotRunning;
      },
      kLoad))
      << out.toStdString();
  ASSERT_TRUE(out.contains("replying\n")) << out.toStdString() << child.readAllStandardError().toStdString();
  child.kill();
  ASSERT_TRUE(child.waitForFinished());

  // The next start reads what the killed run left.
  Preferences::resetForTesting();
  session().sharedPrefs = &Preferences::instance();
  InferenceManager::instance().resetForTesting();
  LocalModelManager::instance().resetForTesting();
  auto screen = std::make_unique<MainApp>();
  QSignalSpy finished(screen.get(), &MainApp::startupFinished);
  screen->show();
  ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, kLoad));
  auto* box = screen->findChild<QMessageBox*>(QStringLiteral("crashDialog"));
  EXPECT_TRUE(box == nullptr || !box->isVisible());
  EXPECT_TRUE(LocalInference::instance().isModelLoaded());
  EXPECT_FALSE(prefs().getBool(QStringLiteral("safe_mode_enabled"), false));
}

// Closing the main window while a reply streams: the reply is stopped as the stop button does,
// the chat is stored with it marked "Stopped", and the event loop is told to end.
TEST_F(FirstStart, QuittingWithAReplyInFlightStoresItAsStopped) {
  seedDownloaded(QStringLiteral("gemma-3-270m-q4"));
  prefs().setInt(QStringLiteral("inference_mode"), 1);
  prefs().setString(QStringLiteral("model"), QStringLiteral("gemma-3-270m-q4"));
  auto screen = start();
  ASSERT_TRUE(LocalInference::instance().isModelLoaded());
  // The window is closed as the first piece of the reply with text in it arrives.
  bool quit = false;
  bool closing = false;
  SendOptions options;
  options.onStream = [&](const QString& text, bool done) {
    if (done || closing || text.trimmed().isEmpty()) return;
    closing = true;
    corvelle::platform::detach(AppQuit::stopSaveAndQuit([&quit] { quit = true; }), "test quit");
  };
  ASSERT_TRUE(runTask(
      [&]() -> QCoro::Task<> { co_await sender::send(QStringLiteral("Tell me a story"), TurnView{}, options); }(),
      kLoad));
  ASSERT_TRUE(waitUntil([&] { return quit; }, kLoad));
  EXPECT_TRUE(session().replyIdle);
  EXPECT_FALSE(LocalInference::instance().generationQueue()->isBusy());
  const QString uuid = *session().currentChatUuid;
  messages().clear();
  ASSERT_TRUE(loadChat(uuid));
  ASSERT_EQ(messages().size(), 2);
  EXPECT_FALSE(messages()[0].text.isEmpty());
  EXPECT_EQ(messages()[0].metadata.value(QStringLiteral("stopReason")).toString(), QStringLiteral("Stopped"));
}

// A quit while a model loads is no crash of that model: the next start asks nothing.
TEST_F(FirstStart, QuittingWhileAModelLoadsLeavesNoCrashForTheNextStart) {
  const QString path = seedDownloaded(QStringLiteral("gemma-3-270m-q4"));
  bool loaded = false;
  // No captures: the frame outlives the lambda, so it keeps its own copies.
  auto load = [](QString file, bool* done) -> QCoro::Task<> {
    co_await LocalInference::instance().loadModel(file, corvelle::test::tinyModelConfig());
    *done = true;
  };
  corvelle::platform::detach(load(path, &loaded), "test load");
  ASSERT_FALSE(loaded) << "the load ended before the quit could come during it";
  ASSERT_TRUE(prefs().containsKey(QLatin1String(CrashSentinel::kModelKey)));
  bool markerAtQuit = true;
  ASSERT_TRUE(runTask(
      AppQuit::stopSaveAndQuit([&] { markerAtQuit = prefs().containsKey(QLatin1String(CrashSentinel::kModelKey)); })));
  EXPECT_FALSE(markerAtQuit);
  EXPECT_FALSE(CrashSentinel::consumePending().has_value());
  ASSERT_TRUE(waitUntil([&] { return loaded; }, kLoad));
}

// Typing after the start, and after a sheet was closed, goes to the composer.
TEST_F(FirstStart, TheComposerHasTheFocusAfterTheStartAndAfterASheet) {
  auto screen = start();
  auto* composer = screen->chatColumn()->composer();
  auto inComposer = [&] {
    QWidget* focus = screen->window()->focusWidget();
    return focus && composer->isAncestorOf(focus) && qobject_cast<QPlainTextEdit*>(focus);
  };
  EXPECT_TRUE(inComposer());
  screen->findChild<QWidget*>(QStringLiteral("modelSelector"))->setFocus();
  auto shown = showDesktopSheetOrDialog(screen.get(), [](QDialog*) -> QWidget* { return new QLabel("sheet"); });
  QDialog* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) sheet = d;
    return sheet != nullptr;
  }));
  sheet->reject();
  ASSERT_TRUE(runTask([&]() -> QCoro::Task<> { co_await std::move(shown); }()));
  EXPECT_TRUE(inComposer());
}

// The same quit while an online server's reply streams (one piece, then the server is slow):
// the chat is stored with the reply marked "Stopped", as it is for a local reply.
TEST_F(FirstStart, QuittingWithAnOnlineReplyInFlightStoresItAsStopped) {
  HttpPeer server;
  std::atomic<bool> release{false};
  server.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[{"name":"alpha:latest"}]})", "application/json");
  });
  server.server.Post("/api/chat", [&release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&release](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        const std::string piece = R"({"message":{"role":"assistant","content":"Once upon"},"done":false})"
                                  "\n";
        sink.write(piece.data(), piece.size());
        return true;
      }
      for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sink.done();
      return true;
    });
  });
  server.start();
  prefs().setInt(QStringLiteral("inference_mode"), 0);
  prefs().setString(QStringLiteral("defaultOnlineModel"), QStringLiteral("alpha:latest"));
  session().ollamaHost = server.url();
  auto screen = start();
  ASSERT_EQ(session().currentModelName, QStringLiteral("alpha:latest"));
  bool quit = false;
  bool closing = false;
  SendOptions options;
  options.onStream = [&](const QString&, bool done) {
    if (done || closing) return;
    closing = true;
    corvelle::platform::detach(AppQuit::stopSaveAndQuit([&quit] { quit = true; }), "test quit");
  };
  auto sending = [&]() -> QCoro::Task<> {
    co_await sender::send(QStringLiteral("Tell me a story"), TurnView{}, options);
  }();
  ASSERT_TRUE(waitUntil([&] { return quit; }, kLoad));
  // What is stored when the app has been told to end is what the next start shows.
  const QString uuid = *session().currentChatUuid;
  const QList<ChatMessage> shown = messages();
  messages().clear();
  ASSERT_TRUE(loadChat(uuid));
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages()[0].text, QStringLiteral("Once upon"));
  EXPECT_EQ(messages()[0].metadata.value(QStringLiteral("stopReason")).toString(), QStringLiteral("Stopped"));
  messages() = shown;
  release = true;
  runTask(std::move(sending), kLoad);
}

// Stop pressed while a local reply streams: the stopped reply, as far as it came, is in the
// store, so that opening another chat (which loads it without saving this one) keeps it.
TEST_F(FirstStart, AStoppedLocalReplyIsStored) {
  seedDownloaded(QStringLiteral("gemma-3-270m-q4"));
  prefs().setInt(QStringLiteral("inference_mode"), 1);
  prefs().setString(QStringLiteral("model"), QStringLiteral("gemma-3-270m-q4"));
  auto screen = start();
  ASSERT_TRUE(LocalInference::instance().isModelLoaded());
  SendOptions options;
  // The stop button's own step, at the first piece.
  options.onStream = [&](const QString&, bool done) {
    if (!done) session().replyIdle = true;
  };
  ASSERT_TRUE(runTask(
      [&]() -> QCoro::Task<> { co_await sender::send(QStringLiteral("Tell me a story"), TurnView{}, options); }(),
      kLoad));
  ASSERT_EQ(messages().size(), 2);
  const QString shown = messages()[0].text;
  ASSERT_FALSE(shown.isEmpty());
  const QString uuid = *session().currentChatUuid;
  messages().clear();
  ASSERT_TRUE(loadChat(uuid));
  ASSERT_EQ(messages().size(), 2) << "the stopped reply is not in the store";
  EXPECT_EQ(messages()[0].text, shown);
  EXPECT_EQ(messages()[0].metadata.value(QStringLiteral("stopReason")).toString(), QStringLiteral("Stopped"));
}

// Regenerate from the reply's own button: the new reply streams into the reply's row while it
// is written, the earlier reply stays as a version behind ‹ ›, and Escape stops a reply.
TEST_F(FirstStart, RegenerateStreamsInPlaceAndKeepsTheEarlierReplyAsAVersion) {
  // The replies as the app draws them: the rich item with its action row.
  RichMessagePainter::install();
  wireMessageRendering();
  struct PlainAgain {
    ~PlainAgain() { setTextMessagePainterFactory({}); }
  } plainAgain;
  seedDownloaded(QStringLiteral("gemma-3-270m-q4"));
  prefs().setInt(QStringLiteral("inference_mode"), 1);
  prefs().setString(QStringLiteral("model"), QStringLiteral("gemma-3-270m-q4"));
  auto screen = start();
  ASSERT_TRUE(LocalInference::instance().isModelLoaded());
  auto* column = screen->chatColumn();
  column->composer()->setText(QStringLiteral("Hello"));
  column->composer()->sendCurrent();
  ASSERT_TRUE(waitUntil([] { return messages().size() == 2 && session().replyIdle; }, kLoad));
  const ChatMessage first = messages()[0];
  ASSERT_FALSE(first.text.isEmpty());

  auto itemOf = [](const QString& id) -> MessageItem* {
    for (QWidget* w : QApplication::allWidgets())
      if (auto* item = qobject_cast<MessageItem*>(w); item && item->message().id == id) return item;
    return nullptr;
  };
  auto buttonOf = [&](const QString& id, const char* name) -> QToolButton* {
    QToolButton* found = nullptr;
    EXPECT_TRUE(waitUntil(
        [&] {
          MessageItem* item = itemOf(id);
          found = item ? item->findChild<QToolButton*>(QLatin1String(name)) : nullptr;
          return found != nullptr;
        },
        kUi));
    return found;
  };

  // What the list shows while the reply is written.
  auto* model = column->model();
  bool streamedInPlace = false;
  int mostRows = 0;
  bool escapeSent = false;
  bool pressEscape = false;
  auto watch = [&] {
    mostRows = std::max(mostRows, model->rowCount());
    if (session().replyIdle || model->rowCount() != 2) return;
    const ChatMessage& newest = model->messageAt(1);
    if (newest.authorId != assistant().id || newest.id == first.id || newest.text.isEmpty()) return;
    streamedInPlace = true;
    if (pressEscape && !escapeSent) {
      escapeSent = true;
      QTimer::singleShot(0, screen.get(), [&] { screen->trigger(ShortcutAction::CloseDialogs); });
    }
  };
  QObject::connect(model, &QAbstractItemModel::dataChanged, model, watch);
  QObject::connect(model, &QAbstractItemModel::rowsInserted, model, watch);
  QObject::connect(model, &QAbstractItemModel::modelReset, model, watch);

  QToolButton* regenerate = buttonOf(first.id, "actionRegenerate");
  ASSERT_NE(regenerate, nullptr);
  regenerate->click();
  ASSERT_TRUE(
      waitUntil([&] { return session().replyIdle && messages().size() == 2 && messages()[0].id != first.id; }, kLoad));
  EXPECT_TRUE(streamedInPlace);
  EXPECT_LE(mostRows, 2);
  ChatMessage second = messages()[0];
  ASSERT_EQ(regenerate::replyVersionCount(second), 2);
  EXPECT_EQ(regenerate::replyVersionIndex(second), 1);
  shoot(screen.get(), "regenerate-1-versions");

  // The versions are stored with the chat, and ‹ shows the earlier reply in the same row.
  const QString uuid = *session().currentChatUuid;
  messages().clear();
  ASSERT_TRUE(loadChat(uuid));
  screen->refresh();
  ASSERT_EQ(regenerate::replyVersionCount(messages()[0]), 2);
  QToolButton* previous = buttonOf(second.id, "actionVersionPrevious");
  ASSERT_NE(previous, nullptr);
  previous->click();
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages()[0].text, first.text);
  EXPECT_EQ(regenerate::replyVersionIndex(messages()[0]), 0);
  EXPECT_EQ(model->messageAt(1).text, first.text);
  messages().clear();
  ASSERT_TRUE(loadChat(uuid));
  EXPECT_EQ(messages()[0].text, first.text);
  screen->refresh();

  // Escape while the next one is written stops it as the stop button does; it joins the versions.
  pressEscape = true;
  streamedInPlace = false;
  QToolButton* again = buttonOf(second.id, "actionRegenerate");
  ASSERT_NE(again, nullptr);
  again->click();
  ASSERT_TRUE(waitUntil([&] { return escapeSent && session().replyIdle; }, kLoad));
  ASSERT_TRUE(waitUntil([&] { return !sender::sendGate().held(); }, kLoad));
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages()[0].metadata.value(QStringLiteral("stopReason")).toString(), QStringLiteral("Stopped"));
  EXPECT_EQ(regenerate::replyVersionCount(messages()[0]), 3);
}

// The title opens one popup picker: it lists an imported model by the model's own name, its
// search field has the focus, it stays inside a 1024×700 window, a second click on the title
// and Escape close it, and the imported model loads from its row, marked as loaded after.
TEST_F(FirstStart, AnImportedModelIsListedInThePopupPickerAndLoadsFromIt) {
  auto screen = start();
  screen->resize(1024, 700);
  QApplication::processEvents();
  CustomModelManager::acceptTerms();
  const QString file = home.file(QStringLiteral("my-tiny.gguf"));
  corvelle::test::TinyGgufOptions wide;
  wide.embeddingWidth = 256;
  wide.feedForwardWidth = 1536;
  wide.name = "Tiny Imported";
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(file.toStdString(), wide, &error)) << error;
  bool added = false;
  ASSERT_TRUE(
      runTask([&]() -> QCoro::Task<> { added = co_await CustomModelManager::instance().addCustomModel(file); }()));
  ASSERT_TRUE(added);
  const QString path = CustomModelManager::instance().customModels().front().filePath;
  const QString rowId = importedRowId(path);

  auto* selector = screen->findChild<QWidget*>(QStringLiteral("modelSelector"));
  auto pickers = [] {
    QList<QWidget*> shown;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("modelPickerDialog") && w->isVisible()) shown << w;
    return shown;
  };
  auto openPicker = [&]() -> ModelSelectorSheet* {
    QTest::qWait(350);  // past the guard of the click that closed the last one
    QTest::mouseClick(selector, Qt::LeftButton, {}, selector->rect().center());
    ModelSelectorSheet* sheet = nullptr;
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto shown = pickers();
          sheet = shown.size() == 1 ? shown.front()->findChild<ModelSelectorSheet*>() : nullptr;
          return sheet && sheet->shownEntries().contains(rowId);
        },
        kUi));
    return sheet;
  };

  ModelSelectorSheet* sheet = openPicker();
  ASSERT_NE(sheet, nullptr);
  QWidget* popup = sheet->window();
  const QRect inside(screen->mapToGlobal(QPoint(0, 0)), screen->size());
  EXPECT_TRUE(inside.contains(popup->frameGeometry())) << popup->frameGeometry().y() << " " << inside.bottom();
  auto* search = sheet->findChild<QLineEdit*>(QStringLiteral("modelSearchField"));
  ASSERT_NE(search, nullptr);
  EXPECT_TRUE(search->hasFocus());
  const auto row = std::find_if(sheet->data().localRows.begin(), sheet->data().localRows.end(),
                                [&](const ModelRow& r) { return r.id == rowId; });
  ASSERT_NE(row, sheet->data().localRows.end());
  EXPECT_EQ(row->label, QStringLiteral("Tiny Imported"));
  shoot(popup, "picker-1-imported");
  // A second click on the title closes it and opens no second one.
  QTest::mouseClick(selector, Qt::LeftButton, {}, selector->rect().center());
  ASSERT_TRUE(waitUntil([&] { return pickers().isEmpty(); }, kUi));
  QTest::qWait(400);
  EXPECT_TRUE(pickers().isEmpty());
  // Escape closes it.
  sheet = openPicker();
  ASSERT_NE(sheet, nullptr);
  QTest::keyClick(sheet->window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return pickers().isEmpty(); }, kUi));

  // The row loads the file, and the title shows the model's name.
  sheet = openPicker();
  ASSERT_NE(sheet, nullptr);
  sheet->onSelect(rowId);
  ASSERT_TRUE(waitUntil(
      [&] {
        return LocalInference::instance().isModelLoaded() && LocalInference::instance().loadedModelPath() == path;
      },
      kLoad));
  EXPECT_EQ(prefs().getInt(QStringLiteral("inference_mode"), 0), 1);
  auto* title = screen->findChild<QLabel*>(QStringLiteral("modelSelectorLabel"));
  ASSERT_TRUE(waitUntil([&] { return title->text() == QStringLiteral("Tiny Imported"); }, kUi));
  ASSERT_TRUE(waitUntil([&] { return pickers().isEmpty(); }, kUi));
  sheet = openPicker();
  ASSERT_NE(sheet, nullptr);
  for (const ModelRow& r : sheet->data().localRows)
    if (r.id == rowId) {
      EXPECT_EQ(r.color, QColor(0x38, 0x8E, 0x3C));
    }
  sheet->window()->close();
}

// A switch of the language while Settings is open retexts it at once: its title, its section
// list and the page it shows.
TEST_F(FirstStart, ASwitchToArabicRetextsAnOpenSettingsWindow) {
  AuthGate gate;
  gate.resize(1200, 800);
  gate.show();
  ASSERT_TRUE(waitUntil([&gate] { return gate.loadReport().has_value(); }, kLoad));
  struct English {
    ~English() { Localization::instance().apply(QLocale(QStringLiteral("en"))); }
  } english;
  QDialog* surface = showDesktopSettingsDialog(gate.mainScreen(), {});
  ASSERT_NE(surface, nullptr);
  auto* list = surface->findChild<QListWidget*>(QStringLiteral("settingsSectionList"));
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->item(0)->text().endsWith(QStringLiteral("Interface")));
  Localization::instance().apply(QLocale(QStringLiteral("ar")));
  const auto& ar = AppLocalizations::current();
  ASSERT_NE(ar.settingsTitleInterface(), QStringLiteral("Interface"));
  EXPECT_TRUE(list->item(0)->text().endsWith(ar.settingsTitleInterface()));
  EXPECT_EQ(surface->windowTitle(), ar.shellSettings());
  // The figures under a reply speak the new language too, its stored stop reason included.
  const QString stats = MessageItem::statsLine(
      {{QStringLiteral("tokensPerSecond"), 7.5}, {QStringLiteral("stopReason"), QStringLiteral("Stopped")}}, true);
  EXPECT_EQ(stats, ar.chatStatsTokensPerSecond(QStringLiteral("7.50")) + QStringLiteral(" · ") + ar.chatStopStopped());
  EXPECT_FALSE(stats.contains(QStringLiteral("tok/s")));
  // The page is made again in Arabic.
  ASSERT_TRUE(waitUntil(
      [&] {
        bool arabic = false;
        for (auto* label : surface->findChildren<QLabel*>()) {
          if (!label->isVisibleTo(surface)) continue;
          if (label->text() == QStringLiteral("Interface")) return false;
          arabic = arabic || label->text() == ar.settingsTitleInterface();
        }
        return arabic;
      },
      kUi));
  shoot(surface, "settings-arabic");
  surface->close();
}

// Branch from here in a chat just begun, at once after its first reply: the branch holds the
// messages up to the reply, opens at once and is listed under today's heading.
TEST_F(FirstStart, ABranchInANewChatHoldsItsMessages) {
  RichMessagePainter::install();
  wireMessageRendering();
  struct PlainAgain {
    ~PlainAgain() { setTextMessagePainterFactory({}); }
  } plainAgain;
  seedDownloaded(QStringLiteral("gemma-3-270m-q4"));
  prefs().setInt(QStringLiteral("inference_mode"), 1);
  prefs().setString(QStringLiteral("model"), QStringLiteral("gemma-3-270m-q4"));
  auto screen = start();
  ASSERT_TRUE(LocalInference::instance().isModelLoaded());
  auto* column = screen->chatColumn();
  column->composer()->setText(QStringLiteral("Hello"));
  column->composer()->sendCurrent();
  ASSERT_TRUE(waitUntil([] { return messages().size() == 2 && session().replyIdle; }, kLoad));
  const QString parent = *session().currentChatUuid;
  const ChatMessage reply = messages()[0];
  const ChatMessage question = messages()[1];

  // The context-menu key on the chat, as a person at the keyboard asks for the newest reply's menu.
  auto* view = screen->findChild<ChatListView*>();
  ASSERT_NE(view, nullptr);
  QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(10, 10), view->mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(view, &key);
  QMenu* menu = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible() && m->objectName() == "messageContextMenu") menu = m;
    return menu != nullptr;
  }));
  shoot(menu, "branch-1-menu");
  menu->findChild<QAction*>(QStringLiteral("quick_branch"))->trigger();
  QDialog* name = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->objectName() == "messageEditDialog")
            name = d;
        return name != nullptr;
      },
      kUi));
  shoot(name, "branch-2-name");
  name->findChild<TextPromptSheet*>()->save();
  ASSERT_TRUE(waitUntil([&] { return session().currentChatUuid && *session().currentChatUuid != parent; }, kUi));
  const QString branch = *session().currentChatUuid;
  EXPECT_TRUE(ConversationBranchManager::isBranch(branch));
  // It goes on with the model the chat had.
  EXPECT_EQ(session().currentModelName, QStringLiteral("gemma-3-270m-q4"));
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages()[0].text, reply.text);
  EXPECT_EQ(messages()[1].text, question.text);
  screen->refresh();
  EXPECT_TRUE(waitUntil([&] { return inComposer(screen.get()); }, kUi)) << "typing after the sheet is lost";
  shoot(screen.get(), "branch-3-opened");

  // Listed first under today's heading, dated as a chat is.
  SidebarChatListModel list;
  list.refresh({});
  ASSERT_GE(list.rowCount(), 2);
  EXPECT_EQ(list.items()[0].kind, SidebarListItem::Kind::TodayHeader);
  EXPECT_EQ(list.data(list.index(1), SidebarChatListModel::UuidRole).toString(), branch);
  EXPECT_TRUE(list.data(list.index(1), SidebarChatListModel::BranchRole).toBool());
  // Its row shows its last message, not "No messages yet".
  const QString preview = list.data(list.index(1), SidebarChatListModel::PreviewRole).toString();
  EXPECT_FALSE(preview.isEmpty());
  EXPECT_NE(preview, AppLocalizations::current().sidebarNoMessagesYet());
  // Stored: it opens again with its messages.
  messages().clear();
  ASSERT_TRUE(loadChat(branch));
  EXPECT_EQ(messages().size(), 2);
}

// Stop pressed before the online server sent any text: the reply's row is the stop, shown and
// stored alike as "Stopped", not an empty reply (and not lost at the next open).
TEST_F(FirstStart, AReplyStoppedBeforeAnyTextIsStoredAndShownAsStopped) {
  RichMessagePainter::install();
  wireMessageRendering();
  struct PlainAgain {
    ~PlainAgain() { setTextMessagePainterFactory({}); }
  } plainAgain;
  HttpPeer server;
  server.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[{"name":"alpha:latest"}]})", "application/json");
  });
  server.server.Post("/api/chat", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [](size_t offset, httplib::DataSink& sink) {
      const std::string empty = R"({"message":{"role":"assistant","content":""},"done":false})"
                                "\n";
      if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      sink.write(empty.data(), empty.size());
      if (offset > 0) sink.done();
      return true;
    });
  });
  server.start();
  prefs().setInt(QStringLiteral("inference_mode"), 0);
  prefs().setString(QStringLiteral("defaultOnlineModel"), QStringLiteral("alpha:latest"));
  session().ollamaHost = server.url();
  auto screen = start();
  ASSERT_EQ(session().currentModelName, QStringLiteral("alpha:latest"));
  SendOptions options;
  options.onStream = [&](const QString&, bool done) {
    if (!done) session().replyIdle = true;  // the stop button's own step
  };
  ASSERT_TRUE(runTask(
      [&]() -> QCoro::Task<> { co_await sender::send(QStringLiteral("Tell me a story"), TurnView{}, options); }(),
      kLoad));
  auto isStopRow = [](const ChatMessage& m) {
    return m.authorId == assistant().id && m.text.isEmpty() &&
           m.metadata == QVariantMap{{QStringLiteral("stopReason"), QStringLiteral("Stopped")}};
  };
  ASSERT_EQ(messages().size(), 2);
  EXPECT_TRUE(isStopRow(messages()[0]));
  const QString uuid = *session().currentChatUuid;
  messages().clear();
  ASSERT_TRUE(loadChat(uuid));
  ASSERT_EQ(messages().size(), 2) << "the stopped reply is not in the store";
  EXPECT_TRUE(isStopRow(messages()[0]));
  EXPECT_EQ(messages()[1].text, QStringLiteral("Tell me a story"));
  // Shown as the stop, with its actions (Regenerate) under it.
  screen->refresh();
  MessageItem* item = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (QWidget* w : QApplication::allWidgets())
          if (auto* i = qobject_cast<MessageItem*>(w); i && i->message().id == messages()[0].id) item = i;
        return item && item->findChild<QToolButton*>(QStringLiteral("actionRegenerate"));
      },
      kUi));
  EXPECT_EQ(messageActionContent(messages()[0]), AppLocalizations::current().chatStopStopped());
  shoot(screen.get(), "stopped-before-text");
}

// Editing the person's message: Escape leaves it as it was; Save stores the text (the search
// finds it); Save and regenerate also writes the reply again, streaming into the reply's row
// with the earlier reply kept as a version.
TEST_F(FirstStart, EditSavesAndSaveAndRegenerateWritesTheReplyAgain) {
  RichMessagePainter::install();
  wireMessageRendering();
  struct PlainAgain {
    ~PlainAgain() { setTextMessagePainterFactory({}); }
  } plainAgain;
  seedDownloaded(QStringLiteral("gemma-3-270m-q4"));
  prefs().setInt(QStringLiteral("inference_mode"), 1);
  prefs().setString(QStringLiteral("model"), QStringLiteral("gemma-3-270m-q4"));
  auto screen = start();
  ASSERT_TRUE(LocalInference::instance().isModelLoaded());
  auto* column = screen->chatColumn();
  column->composer()->setText(QStringLiteral("Hello"));
  column->composer()->sendCurrent();
  ASSERT_TRUE(waitUntil([] { return messages().size() == 2 && session().replyIdle; }, kLoad));
  ASSERT_TRUE(waitUntil([] { return !sender::sendGate().held(); }, kLoad));
  const QString uuid = *session().currentChatUuid;
  const ChatMessage reply = messages()[0];
  const QString questionId = messages()[1].id;

  auto openEdit = [&](const QString& id) -> QDialog* {
    column->showMessageMenu(id, screen->mapToGlobal(QPoint(200, 200)));
    QMenu* menu = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible() && m->objectName() == "messageContextMenu") menu = m;
      return menu != nullptr;
    }));
    if (!menu) return nullptr;
    menu->findChild<QAction*>(QStringLiteral("quick_edit"))->trigger();
    QDialog* dialog = nullptr;
    EXPECT_TRUE(waitUntil(
        [&] {
          for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->objectName() == "messageEditDialog")
              dialog = d;
          return dialog != nullptr;
        },
        kUi));
    return dialog;
  };
  auto press = [](QDialog* dialog, const char* name) {
    auto* button = dialog->findChild<QPushButton*>(QLatin1String(name));
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(button->isVisible()) << name;
    button->click();
  };
  auto typeInto = [](QDialog* dialog, const QString& text) { dialog->findChild<TextPromptSheet*>()->setText(text); };

  // A reply offers no regenerate from itself; Escape cancels, and typing goes to the composer
  // again wherever the focus was before.
  screen->findChild<QWidget*>(QStringLiteral("modelSelector"))->setFocus();
  QDialog* dialog = openEdit(reply.id);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("editSaveRegenerate")), nullptr);
  typeInto(dialog, QStringLiteral("not kept"));
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !dialog->isVisible(); }, kUi));
  EXPECT_EQ(messages()[0].text, reply.text);
  EXPECT_TRUE(waitUntil([&] { return inComposer(screen.get()); }, kUi)) << "typing after the sheet is lost";

  // Save: the new text is in the store and the search, the reply stays.
  dialog = openEdit(questionId);
  ASSERT_NE(dialog, nullptr);
  shoot(dialog, "edit-1-bar");
  typeInto(dialog, QStringLiteral("Greetings wanderer"));
  press(dialog, "editSave");
  ASSERT_TRUE(waitUntil([&] { return messages()[1].text == QStringLiteral("Greetings wanderer"); }, kUi));
  EXPECT_EQ(messages()[0].text, reply.text);
  const auto hits = ChatSearcher::searchNow(QStringLiteral("wanderer"));
  ASSERT_EQ(hits.size(), 1);
  EXPECT_EQ(hits[0].uuid, uuid);
  EXPECT_TRUE(hits[0].isUserMessage);

  // Save and regenerate: the reply is written again, in its row.
  auto* model = column->model();
  int mostRows = 0;
  QObject::connect(model, &QAbstractItemModel::rowsInserted, model,
                   [&] { mostRows = std::max(mostRows, model->rowCount()); });
  dialog = openEdit(messages()[1].id);
  ASSERT_NE(dialog, nullptr);
  typeInto(dialog, QStringLiteral("Hello again"));
  press(dialog, "editSaveRegenerate");
  ASSERT_TRUE(
      waitUntil([&] { return session().replyIdle && messages().size() == 2 && messages()[0].id != reply.id; }, kLoad));
  ASSERT_TRUE(waitUntil([] { return !sender::sendGate().held(); }, kLoad));
  EXPECT_LE(mostRows, 2);
  EXPECT_EQ(messages()[1].text, QStringLiteral("Hello again"));
  EXPECT_EQ(regenerate::replyVersionCount(messages()[0]), 2);
  messages().clear();
  ASSERT_TRUE(loadChat(uuid));
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages()[1].text, QStringLiteral("Hello again"));
  EXPECT_EQ(regenerate::replyVersionCount(messages()[0]), 2);
}
