// Screenshots of the studio in each state, the model picker and a chat message with images,
// in light, dark and Arabic; written only when CORVELLE_SCREENSHOT_DIR names a folder. The
// checks on what each state shows run either way.

#include "studio_screens_support.h"

#include "common/http_peer.h"
#include "common/merge_list_peer.h"
#include "common/temp_home.h"

#include "chat_session/chat_message.h"
#include "conversation/ui/message/message_item.h"
#include "image_studio/ui/image_model_views.h"
#include "image_studio/ui/screen_image_studio.h"
#include "l10n/localization.h"
#include "model_library/local_model_manager.h"
#include "model_library/model_hub.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"
#include "widgets/focus_ring.h"
#include "widgets/generated_images.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvelle::app {
namespace {

using namespace std::chrono_literals;
using platform::Preferences;

// Drives the image studio, the model picker and a chat message through a fixed series of states,
// and repeats the series for three looks. shoot shows a widget, runs the event loop for 250 ms by
// waiting on a condition that is never true, then grabs it if a folder is set. The states come
// from a scripted studio and a loopback HTTP peer, so the checks follow what those two hand out.
// The model manager, hub address, preferences and locale are process-wide singletons or statics,
// so the order of the steps matters: a look first undoes the model file and history left by the
// one before.
void shoot(QWidget& w, const QString& name) {
  w.show();
  test::waitUntil([] { return false; }, 250);
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (!dir.isEmpty()) w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// A window the way the app shows one over its main window, so message bars show in it.
struct Window {
  // Must stay declared before frame. Members are destroyed in reverse order, so frame leaves its
  // parent first; the other way round, owner would try to delete a child that was never allocated
  // on the heap.
  QWidget owner;
  QDialog frame{&owner};
  explicit Window(QWidget* content, QSize size) {
    frame.setObjectName(QStringLiteral("studioWindow"));
    auto* v = new QVBoxLayout(&frame);
    v->setContentsMargins(0, 0, 0, 0);
    // Adding the content to a layout installed on frame makes frame its parent, so the screens
    // created with new below are deleted when their Window goes out of scope.
    v->addWidget(content);
    frame.resize(size);
  }
};

// Returns the path so that a history item can be built in one expression. The file is closed when
// f goes out of scope, so its bytes are flushed before the caller uses the path.
QString writePng(const QString& path, int w, int h, QColor color) {
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(test::pngBytes(w, h, color));
  return path;
}

TEST(StudioScreenshots, EachStateInEachThemeAndDirection) {
  test::TempHome home;
  installFocusRing();
  // Written by the test thread and read by a server thread, hence atomic. It is declared before
  // peer so that it outlives the server whose handler refers to it.
  std::atomic<bool> release{false};
  HttpPeer peer;
  test::serveMergeList(peer.server);
  peer.server.Get("/held/model.gguf", [&](const httplib::Request&, httplib::Response& res) {
    // The content provider runs after this handler has returned, so it must not depend on the
    // handler's locals. As a constexpr value used only in constant expressions, total needs no
    // captured reference.
    constexpr size_t total = 1 << 20;
    res.set_content_provider(total, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        // The + 1 lifts the share over the rounding: 1048576 * 42 / 100 gives 440401 bytes, just
        // under 42 %, while 440402 is just over it. The wait for progress of 42 below needs the
        // larger number.
        std::string part(total * 42 / 100 + 1, 'x');
        part.replace(0, 4, "GGUF");
        sink.write(part.data(), part.size());
        return true;
      }
      while (!release && sink.is_writable()) std::this_thread::sleep_for(5ms);
      // Reached once the test sets release or the client has gone away. Returning false ends the
      // transfer without the remaining bytes, so this file is never delivered whole.
      return false;
    });
  });
  peer.start();
  LocalModelManager::instance().resetForTesting();
  // The catalogue's sizes, not this machine's free space, decide nothing here.
  LocalModelManager::instance().freeStorageBytes = [] { return qint64(1) << 40; };
  // Points the hub at the loopback peer for the whole test; the address is a static setting, so it
  // is put back at the end.
  ModelHub::setBaseUrl(peer.url());
  test::ScriptedStudio script;
  QTemporaryDir modelsDir;
  script.modelsDir = modelsDir.path();
  // The catalogue's own image models (their files are never fetched: the hub is the peer).
  for (const LocalModel& m : LocalModelManager::instance().getImageModels())
    if (m.id == QLatin1String("sdxs-512") || m.id == QLatin1String("lcm-dreamshaper-v7")) script.models << m;
  // Later blocks take models[0] as sdxs-512 and models[1] as the one to download. That order comes
  // from getImageModels, not from the order of the ids in the condition above.
  ASSERT_EQ(script.models.size(), 2);
  script.install();
  const QString images = home.file(QStringLiteral("image_studio"));
  // QFile does not create folders, so this has to come before the first writePng.
  QDir().mkpath(images);
  const QColor colors[] = {QColor(0x2a, 0x6f, 0x97), QColor(0xe0, 0x7a, 0x5f), QColor(0x3d, 0x40, 0x5b),
                           QColor(0x81, 0xb2, 0x9a), QColor(0xf2, 0xcc, 0x8f)};
  // Built once and kept apart from script.history, which is emptied and refilled for the looks.
  // Item 0 has seed 1000, the same seed and image the finished event reports later.
  QList<StudioHistoryItem> history;
  for (int i = 0; i < 5; ++i) {
    const QString id = QString::number(1766000000000LL + i);
    history << StudioHistoryItem{id,
                                 QStringLiteral("a lighthouse at dusk"),
                                 writePng(images + QLatin1Char('/') + id + QStringLiteral(".png"), 512, 512, colors[i]),
                                 QStringLiteral("Balanced"),
                                 QStringLiteral("sdxs-512"),
                                 1000 + i};
  }

  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    SCOPED_TRACE(look.name);
    // AppTheme::apply takes no argument, so the brightness has to be stored before it is called.
    // Theme and locale are both set before a screen is built.
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    const QString suffix = QLatin1Char('_') + QLatin1String(look.name);
    // Takes away the file the previous look created, so the studio starts without a model again.
    // On the first look there is nothing to remove and the false result does not matter.
    QFile::remove(modelsDir.filePath(QStringLiteral("sdxs-512.gguf")));
    script.history.clear();
    {
      // No model: the download list, one of them downloading.
      auto* screen = new ScreenImageStudio();
      Window window(screen, QSize(1100, 720));
      // The screen finishes setting up after its constructor returns, so its state is read only
      // once it reports being initialised.
      ASSERT_TRUE(test::waitUntil([&] { return screen->initialised(); }));
      ASSERT_EQ(screen->state(), ScreenImageStudio::State::setup);
      shoot(window.frame, QStringLiteral("studio_no_model") + suffix);
      auto* list = screen->findChild<ModelDownloadList*>();
      ASSERT_NE(list, nullptr);
      // A real download from a loopback peer that sends 42 % of the file and holds the rest.
      LocalModel model = script.models[1];
      model.downloadUrl = peer.url(QStringLiteral("/held/model.gguf"));
      // Detached rather than waited for: the peer holds back the rest of the file, so the task
      // cannot finish until it is cancelled.
      platform::detach(list->download(model), "download");
      ASSERT_TRUE(test::waitUntil([&] { return list->progressOf(model.id) >= 42; }));
      // The keyboard's place shows: the card of the download has the focus.
      window.frame.activateWindow();
      if (auto* card = list->findChild<QWidget*>(QStringLiteral("downloadCard_") + model.id))
        card->setFocus(Qt::TabFocusReason);
      shoot(window.frame, QStringLiteral("studio_downloading") + suffix);
      // The local copy of the model has no task id from the running download, so the id is looked
      // up in the manager's own list. It is optional and is tested before it is dereferenced.
      for (const LocalModel& m : LocalModelManager::instance().availableModelsList())
        if (m.id == model.id && m.taskId) LocalModelManager::instance().cancelDownload(*m.taskId);
      // The list has to drop the cancelled download before the next one starts, so that the
      // failure shot does not show both.
      ASSERT_TRUE(test::waitUntil([&] { return !list->downloading().contains(model.id); }));
      // A download whose merge list the hub does not have says why it failed.
      LocalModel listless = script.models[0];
      listless.mergesUrl = peer.url(QStringLiteral("/missing/merges.txt"));
      platform::detach(list->download(listless), "download");
      // Checks the text as well as the label, so a message bar raised for another reason, such as
      // the cancel just before, does not end the wait early.
      ASSERT_TRUE(test::waitUntil([&] {
        auto* bar = window.frame.findChild<QLabel*>(QStringLiteral("snackBarText"));
        return bar && bar->isVisible() && bar->text().contains(QStringLiteral("404"));
      }));
      shoot(window.frame, QStringLiteral("studio_download_failed") + suffix);
    }
    // The temporary QFile creates an empty file and closes it at the end of the statement. Its
    // presence under this name is enough for the next screen to open in the compose state.
    QFile(modelsDir.filePath(QStringLiteral("sdxs-512.gguf"))).open(QIODevice::WriteOnly);
    script.history = history;
    {
      auto* screen = new ScreenImageStudio(QStringLiteral("a lighthouse at dusk, oil painting"));
      Window window(screen, QSize(1100, 720));
      ASSERT_TRUE(test::waitUntil([&] { return screen->initialised(); }));
      ASSERT_EQ(screen->state(), ScreenImageStudio::State::compose);
      shoot(window.frame, QStringLiteral("studio_compose") + suffix);
      // Generating, with heat.
      ASSERT_TRUE(test::runTask(screen->startGenerate(-1)));
      StudioEvent step;
      step.step = 3;
      step.totalSteps = 4;
      step.elapsed = 125s;
      step.timeLeft = 40s;
      step.thermal = ThermalStatus::moderate;
      // The event is sent after startGenerate has run, when the screen is generating; shoot's own
      // event loop time lets it reach the display.
      script.send(step);
      shoot(window.frame, QStringLiteral("studio_generating") + suffix);
      // Done.
      StudioEvent done;
      done.kind = StudioEvent::Kind::Done;
      done.imagePath = history[0].imagePath;
      done.seed = 1000;
      script.send(done);
      ASSERT_TRUE(test::waitUntil([&] { return screen->state() == ScreenImageStudio::State::result; }));
      shoot(window.frame, QStringLiteral("studio_done") + suffix);
      // Leaves the result state, so the refusals below are raised from a fresh composition.
      screen->newImage();
      // Refused: the zero-tolerance dialog over the studio.
      script.preflight = StudioPreflight{QStringLiteral("This prompt is not allowed."), true, {}, {}};
      // The second field of the preflight separates the two refusals: true here brings up a
      // dialog, false further down leaves the message in the bar. The task completes while the
      // dialog is still open, which is why the test can go on to look for it.
      ASSERT_TRUE(test::runTask(screen->startGenerate(-1)));
      QDialog* refused = nullptr;
      ASSERT_TRUE(test::waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->objectName() == QStringLiteral("notAllowedDialog") && w->isVisible())
            refused = qobject_cast<QDialog*>(w);
        return refused != nullptr;
      }));
      shoot(*refused, QStringLiteral("studio_refused") + suffix);
      refused->accept();
      // Cooldown: the message bar.
      script.preflight = StudioPreflight{
          QStringLiteral("Image generation is paused for 5 min after repeated blocked prompts."), false, {}, {}};
      ASSERT_TRUE(test::runTask(screen->startGenerate(-1)));
      shoot(window.frame, QStringLiteral("studio_cooldown") + suffix);
      script.preflight = {};
      // A paste past what the studio uses of a prompt: cut, and said in the message bar.
      if (auto* prompt = screen->findChild<QPlainTextEdit*>(QStringLiteral("studioPrompt"))) {
        // The paste replaces nothing on purpose: the prompt is saved here and put back after the
        // shot, so the narrow layout shows ordinary text and not 71680 letters.
        const QString kept = prompt->toPlainText();
        QApplication::clipboard()->setText(QString(70 * 1024, QLatin1Char('x')));
        prompt->paste();
        // The cooldown's bar goes as the app's own loop would take it away.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        shoot(window.frame, QStringLiteral("studio_prompt_cut") + suffix);
        prompt->setPlainText(kept);
      }
      EXPECT_NE(window.frame.findChild<QLabel*>(QStringLiteral("snackBarText")), nullptr);
      script.preflight = {};
      // The narrow one-view layout.
      window.frame.resize(520, 760);
      shoot(window.frame, QStringLiteral("studio_narrow") + suffix);
    }
    {
      ImageModelView::Config config{script.models, {}};
      // Changes only the config's own list. One model is downloaded and the other is not, so the
      // picker shows both kinds of row.
      config.models[0].isDownloaded = true;
      ModelPickerSheet::Choice choice;
      choice.selectedId = QStringLiteral("sdxs-512");
      choice.preset = studio_estimates::presets(true)[1];
      auto* picker = new ModelPickerSheet(config, choice);
      Window window(picker, QSize(480, 360));
      window.frame.show();
      window.frame.activateWindow();
      // Keyboard focus takes effect only in an active window, so the row is focused after
      // activation. It is not the selected model's row, so selection and focus appear on different
      // rows.
      QTest::qWaitForWindowActive(&window.frame);
      if (auto* row = picker->findChild<QWidget*>(QStringLiteral("pickerRow_lcm-dreamshaper-v7")))
        row->setFocus(Qt::TabFocusReason);
      shoot(window.frame, QStringLiteral("studio_picker") + suffix);
    }
    {
      ChatMessage m;
      m.id = QStringLiteral("chat-1");
      m.text = QStringLiteral("Here are two takes on the lighthouse.");
      // Covers three forms of entry: a data URI, bare base64 and text that is no image. The first
      // two differ in shape as well, 1024 by 768 against 600 by 600.
      m.metadata.insert(QStringLiteral("generatedImages"),
                        QVariantList{QStringLiteral("data:image/png;base64,") +
                                         QString::fromLatin1(test::pngBytes(1024, 768, colors[0]).toBase64()),
                                     QString::fromLatin1(test::pngBytes(600, 600, colors[1]).toBase64()),
                                     QStringLiteral("not-an-image")});
      auto* item = new MessageItem;
      item->setMessage(m, {});
      Window window(item, QSize(640, 1000));
      auto* view = item->findChild<GeneratedImagesView*>();
      ASSERT_NE(view, nullptr);
      // The view gets its images ready over time; the wait also requires the unreadable third
      // entry to be dealt with.
      ASSERT_TRUE(test::waitUntil([&] { return view->settled(); }));
      shoot(window.frame, QStringLiteral("chat_images") + suffix);
    }
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  // Lets a provider still waiting in the peer return, so no server thread is left in its loop when
  // the peer is destroyed. The lines around it put the shared singletons back for tests that run
  // later in this process.
  release = true;
  LocalModelManager::instance().freeStorageBytes = nullptr;
  LocalModelManager::instance().resetForTesting();
  ModelHub::setBaseUrl({});
}

}  // namespace
}  // namespace corvelle::app
