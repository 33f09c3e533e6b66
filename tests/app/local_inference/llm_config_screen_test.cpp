/*
 * Drives the local model settings screen through its real widgets, found by object name, and
 * checks what reaches the saved configuration, the analytics events and the message host. The
 * fixture puts a temporary home, a fixed device profile and an event recorder in place before a
 * screen is built. A test then opens the screen, moves a control and waits until no edit is
 * pending before it reads the manager's config. Later tests cover partial download files on disk,
 * the thread count shown after a real tiny model has replied, and the formatting of byte sizes.
 */
#include "common/await_result.h"
#include "common/temp_home.h"
#include "tiny_model_facade.h"

#include "cloud_services/cloud_backend.h"
#include "l10n/gen/app_localizations.h"
#include "l10n/localization.h"
#include "local_inference/inference_environment.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "local_inference/ui/local_llm_config_settings.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"
#include "tamsel/binding/tamsel_io.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvelle::test {
namespace {

using app::InferenceConfig;
using app::InferenceEnvironment;
using app::InferenceManager;
using app::LocalLLMConfigSettings;
using platform::Preferences;

// Keeps the analytics events the facade sends.
class RecordingCloud : public app::CloudBackend, public app::AnalyticsBackend {
 public:
  QCoro::Task<> initializeApp() override { co_return; }
  app::AnalyticsBackend* analytics() override { return this; }
  app::CrashReportBackend* crashReports() override { return nullptr; }
  app::AuthBackend* auth() override { return nullptr; }
  QCoro::Task<> callFunction(const QString&, const QVariantMap&) override { co_return; }
  void setCollectionEnabled(bool) override {}
  void logEvent(const QString& name, const app::AnalyticsParams& params) override {
    // Other events are dropped, so tests can compare the whole list. The expected strings hold the
    // keys in the order parameter, old_value, new_value, so a change of key order fails them too.
    if (name == QStringLiteral("local_model_config_change")) changes.push_back(params.dump());
  }
  void setUserProperty(const QString&, const QString&) override {}
  void setUserId(const std::optional<QString>&) override {}
  std::vector<std::string> changes;
};

// Plays the window around the screen: it parents and lays out the screen, and keeps the text of
// each message instead of showing it.
class MessageHost : public QWidget, public app::SnackBarHost {
 public:
  // The layout installs itself on this widget and is owned by it; open() relies on host->layout()
  // not being null.
  MessageHost() { new QVBoxLayout(this); }
  void showSnackBar(const QString& text, int, const QString&, std::function<void()>) override { messages.append(text); }
  QStringList messages;
};

class LlmConfigScreenTest : public ::testing::Test {
 protected:
  // The overrides follow the resets, so a reset cannot undo them, and the recorder is installed
  // before the analytics manager initializes. A failed ASSERT here makes gtest skip the test body,
  // while TearDown() still runs.
  void SetUp() override {
    _home = std::make_unique<TempHome>();
    Preferences::setPrefix(QStringLiteral("ollama."));
    InferenceEnvironment::instance().reset();
    // A fixed machine keeps the recommended values repeatable: the reset test expects 6 threads,
    // the performance cores, not all 10.
    InferenceEnvironment::instance().deviceProfile = []() {
      app::DeviceProfile p;
      p.totalMemoryMB = 16384;
      p.cpuCores = 10;
      p.performanceCores = 6;
      p.gpuAcceleration = QStringLiteral("Metal");
      return p;
    };
    InferenceManager::instance().resetForTesting();
    app::FirebaseAnalyticsManager::instance().resetForTesting();
    app::CloudBackend::setInstance(&cloud);
    ASSERT_TRUE(runTask(app::FirebaseAnalyticsManager::instance().initialize()));
    host = std::make_unique<MessageHost>();
  }
  // The host goes first because it deletes a screen still open, and a screen with a pending edit
  // saves it on deletion. The managers and the home must still be there then.
  void TearDown() override {
    host.reset();
    app::FirebaseAnalyticsManager::instance().resetForTesting();
    app::CloudBackend::setInstance(nullptr);
    InferenceEnvironment::instance().reset();
    InferenceManager::instance().resetForTesting();
    _home.reset();
  }

  // Each call builds a new screen, owned by the host. A test that opens twice deletes the first
  // one itself, and `screen` dangles until the next open().
  void open() {
    screen = new LocalLLMConfigSettings(host.get());
    host->layout()->addWidget(screen);
    ASSERT_TRUE(waitUntil([&]() { return !screen->isLoading(); }));
  }
  // Stored after the manager's first load, whose migrations would overwrite it.
  void save(InferenceConfig config) {
    ASSERT_TRUE(runTask(InferenceManager::instance().initialize()));
    ASSERT_TRUE(runTask(InferenceManager::instance().saveConfig(config)));
  }
  // A moved control only leaves a pending config; the save comes later, from the event loop.
  // Reading saved() before this wait can give the old value.
  void settle() {
    ASSERT_TRUE(waitUntil([&]() { return !screen->hasPendingConfig(); }));
  }
  template <typename T>
  T* child(const char* name) {
    auto* found = screen->findChild<T*>(QString::fromLatin1(name));
    // ASSERT macros need a void function, so a missing widget is reported by name as a non-fatal
    // failure and null is returned.
    EXPECT_TRUE(found) << name;
    return found;
  }
  const InferenceConfig& saved() { return InferenceManager::instance().config(); }

  // The backend registry holds a plain pointer to this. It is declared first, so it is destroyed
  // after the host and the screen.
  RecordingCloud cloud;
  std::unique_ptr<MessageHost> host;
  LocalLLMConfigSettings* screen = nullptr;

 private:
  std::unique_ptr<TempHome> _home;
};

TEST_F(LlmConfigScreenTest, RapidSliderMovesMakeOneSave) {
  open();
  EXPECT_EQ(saved().temperature, 0.7);
  auto* slider = child<QSlider>("temperatureSlider");
  // Position n stands for n / 10, so 12 gives 1.2. The loop never returns to the event loop, so no
  // delayed save can run between the moves, and one event spans 0.70 to 1.20.
  for (int position : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12}) slider->setValue(position);
  EXPECT_EQ(child<QLabel>("temperatureValue")->text(), QStringLiteral("1.20"));
  EXPECT_EQ(saved().temperature, 0.7);  // nothing saved while the moves go on
  settle();
  // The saved value may be computed from the slider position, so it is compared with a tolerance
  // of a few last-place units, unlike the default 0.7 above.
  EXPECT_DOUBLE_EQ(saved().temperature, 1.2);
  EXPECT_EQ(cloud.changes,
            std::vector<std::string>{R"({"parameter":"temperature","old_value":"0.70","new_value":"1.20"})"});
}

// The old limit of 12288 does not fit a context of 8192. The expected 6144 is three quarters of
// 8192, as 12288 is of 16384. Both changes are reported, the context first.
TEST_F(LlmConfigScreenTest, ASmallerContextLowersMaxTokensInTheSameSave) {
  InferenceConfig c;
  c.contextSize = 16384;
  c.maxTokens = 12288;
  save(c);
  open();
  auto* context = child<QSlider>("contextSlider");
  EXPECT_EQ(context->maximum() * 512, 16384);  // 32768 cannot be chosen
  // One slider step is 512 tokens, so this is position 16.
  context->setValue(8192 / 512);
  settle();
  EXPECT_EQ(saved().contextSize, 8192);
  EXPECT_EQ(saved().maxTokens, 6144);
  EXPECT_EQ(cloud.changes,
            (std::vector<std::string>{R"({"parameter":"context_size","old_value":"16384","new_value":"8192"})",
                                      R"({"parameter":"max_tokens","old_value":"12288","new_value":"6144"})"}));
}

TEST_F(LlmConfigScreenTest, CompressionChoiceSavesPendingEditsFirst) {
  open();
  child<QSlider>("temperatureSlider")->setValue(3);
  // Proves the temperature edit is still unsaved when the radio button is clicked; without that
  // the test would not show that the choice keeps it.
  ASSERT_TRUE(screen->hasPendingConfig());
  child<QRadioButton>("kv_tq3")->click();
  settle();
  EXPECT_DOUBLE_EQ(saved().temperature, 0.3);
  EXPECT_EQ(saved().kvCacheCompression, QStringLiteral("tq3"));
  EXPECT_EQ(child<QLabel>("kvBadge")->text(), QStringLiteral("TQ3 (about 3.6× less RAM)"));
}

// The stored limits, layers and compression all differ from the expected ones, so each check
// proves a change. Mode and model path must survive, and a reset sends no parameter events.
TEST_F(LlmConfigScreenTest, ResetOnAMetalMachine) {
  InferenceConfig c;
  c.mode = app::InferenceMode::Offline;
  c.modelPath = QStringLiteral("/models/m.gguf");
  c.maxTokens = 5000;
  c.gpuLayers = 3;
  c.kvCacheCompression = QStringLiteral("off");
  save(c);
  open();
  child<QPushButton>("resetButton")->click();
  // The message is the sign that the reset has finished, so the saved values are read only after
  // it.
  ASSERT_TRUE(waitUntil([&]() { return !host->messages.isEmpty(); }));
  EXPECT_EQ(host->messages, QStringList{QStringLiteral("Reset to recommended settings")});
  EXPECT_EQ(saved().gpuLayers, 99);
  EXPECT_EQ(saved().maxTokens, 2048);
  EXPECT_EQ(saved().kvCacheCompression, QStringLiteral("tq4"));
  EXPECT_EQ(saved().contextSize, 8192);
  EXPECT_EQ(saved().threads, 6);
  EXPECT_EQ(saved().mode, app::InferenceMode::Offline);
  EXPECT_EQ(saved().modelPath, QStringLiteral("/models/m.gguf"));
  EXPECT_TRUE(cloud.changes.empty());
}

// The check follows the deletion with no turn of the event loop, so the destructor itself must
// hand the pending edit to the manager. No event is recorded on this path.
TEST_F(LlmConfigScreenTest, LeavingRightAfterAMoveStillSaves) {
  open();
  child<QSlider>("gpuSlider")->setValue(42);
  delete screen;
  EXPECT_EQ(saved().gpuLayers, 42);
  EXPECT_TRUE(cloud.changes.empty());
}

TEST_F(LlmConfigScreenTest, DownloadCacheCleanUp) {
  open();
  EXPECT_EQ(child<QLabel>("clearCacheSubtitle")->text(), QStringLiteral("No temporary files"));
  EXPECT_FALSE(child<QPushButton>("clearCacheButton")->isEnabled());
  delete screen;

  // The models folder the user chose; a partial file in the default folder is not ours to touch.
  const QString root = platform::AppPaths::dataDir() + QStringLiteral("/chosen-root");
  platform::Preferences::instance().setString(QStringLiteral("models_root"), root);
  const QString models = root + QStringLiteral("/models");
  const QString defaults = platform::AppPaths::documentsDir() + QStringLiteral("/models");
  ASSERT_TRUE(QDir().mkpath(models));
  ASSERT_TRUE(QDir().mkpath(defaults));
  // The QFile closes when the lambda returns, so the full size is on disk before the screen
  // measures it.
  const auto write = [](const QString& path, qint64 size) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
  };
  const QString stale = models + QStringLiteral("/model.gguf.part");
  const QString running = models + QStringLiteral("/other.gguf.part");
  const QString elsewhere = defaults + QStringLiteral("/old.gguf.part");
  const QString kept = models + QStringLiteral("/model.gguf");
  // 1572864 is 1.5 × 1048576. Adding the 4096 bytes of `running` would still print 1.5 MB, so it
  // is the count of one file that shows it was left out.
  write(stale, 1572864);
  write(running, 4096);
  write(elsewhere, 10);
  write(kept, 0);
  // A download writes into `running` right now.
  InferenceEnvironment::instance().runningDownloadFiles = [running] { return QStringList{running}; };

  open();
  EXPECT_EQ(child<QLabel>("clearCacheSubtitle")->text(), QStringLiteral("1 file · 1.5 MB"));
  QString asked;
  // Stands in for the question dialog and answers yes. The click runs to its end before it
  // returns, so `asked` and the files can be checked at once.
  screen->setConfirmForTesting([&](const QString& title, const QString& text) {
    asked = title + QLatin1Char('|') + text;
    return true;
  });
  child<QPushButton>("clearCacheButton")->click();
  EXPECT_EQ(asked,
            QStringLiteral("Clear download cache?|Delete 1 temporary file (1.5 MB) left by interrupted downloads."));
  EXPECT_FALSE(QFile::exists(stale));
  EXPECT_TRUE(QFile::exists(running));
  EXPECT_TRUE(QFile::exists(elsewhere));
  EXPECT_TRUE(QFile::exists(kept));
  EXPECT_EQ(child<QLabel>("clearCacheSubtitle")->text(), QStringLiteral("No temporary files"));
  InferenceEnvironment::instance().reset();
}

// Under the thread slider, the count the engine's token decodes settled on, once a reply
// ran; in each theme and reading direction (shot when CORVELLE_SCREENSHOT_DIR is set).
TEST_F(LlmConfigScreenTest, AutoSaysTheThreadCountTheEngineChose) {
  open();
  // The host is not shown here, so isVisible() would be false for every child; isVisibleTo() asks
  // whether the label would show along with the screen.
  EXPECT_FALSE(child<QLabel>("threadsAuto")->isVisibleTo(screen)) << "no model loaded";
  delete screen;

  resetLocalInference();
  const QString path = tinyChatModel(QStringLiteral("corvelle-tiny-auto.gguf"));
  ASSERT_EQ(loadIntoFacade(path, tinyModelConfig(), 60000), std::nullopt);
  // A destructor runs even when an ASSERT leaves the test early. `restore` is declared later, so
  // the look is put back before the model is unloaded.
  struct Unload {
    ~Unload() {
      finish(app::LocalInference::instance().unloadModel());
      app::RuntimeRegistry::instance().clearForTesting();
    }
  } unload;
  app::CompleteOptions greedy;
  greedy.temperature = 0.0;
  // Enough replies for a calibration on a quiet machine; on a busy one the count the
  // governor keeps.
  for (int reply = 0; reply < 3; ++reply)
    resultOf(app::LocalInference::instance().complete(QStringLiteral("Once upon a time %1").arg(reply), 32, greedy));
  // The count is kept per model path: the loaded path gives 1 up to the configured threads, an
  // unknown path gives 0.
  const int chosen = tamsel::tamselDecodeThreads(path);
  ASSERT_GE(chosen, 1);
  EXPECT_LE(chosen, int(tinyModelConfig().threads));
  EXPECT_EQ(tamsel::tamselDecodeThreads(path + QStringLiteral(".other")), 0);

  // Brightness, theme, style sheet and language are process-wide and would otherwise carry over
  // into later tests.
  struct Restore {
    ~Restore() {
      Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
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
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    SCOPED_TRACE(look.name);
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    app::AppTheme::apply();
    app::Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    // Set before open(), since a new child widget takes its direction from its parent.
    host->setLayoutDirection(look.locale == std::string("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    open();
    auto* autoCount = child<QLabel>("threadsAuto");
    ASSERT_TRUE(autoCount);
    EXPECT_TRUE(autoCount->isVisibleTo(screen));
    EXPECT_EQ(autoCount->text(), app::AppLocalizations::current().localLlmThreadsAuto(chosen));
    if (qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR")) {
      host->resize(720, 900);
      host->show();
      if (auto* card = screen->findChild<QWidget*>(QStringLiteral("threadsCard"))) {
        for (QScrollArea* area : screen->findChildren<QScrollArea*>()) area->ensureWidgetVisible(card);
      }
      // Layout and scrolling are finished by posted events, so a few rounds run before the picture
      // is taken.
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      host->grab().save(qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR") +
                        QStringLiteral("/llm_threads_auto_%1.png").arg(QString::fromLatin1(look.name)));
      host->hide();
    }
    delete screen;
  }
}

// The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
// and 1023.999 prints as 1024.0. Gigabytes get two decimals, the smaller units one.
TEST(LlmConfigScreenSizes, BytesAsTheScreenWritesThem) {
  EXPECT_EQ(LocalLLMConfigSettings::formatBytes(1048575), QStringLiteral("1024.0 KB"));
  EXPECT_EQ(LocalLLMConfigSettings::formatBytes(1572864), QStringLiteral("1.5 MB"));
  EXPECT_EQ(LocalLLMConfigSettings::formatBytes(1073741824), QStringLiteral("1.00 GB"));
}

}  // namespace
}  // namespace corvelle::test
