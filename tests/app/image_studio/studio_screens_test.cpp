// The image studio's screens: the chat's image decoder and view, the progress panel, the
// policy dialog, the model views' downloads against a loopback peer, and the studio screen's
// states over a scripted studio.

#include "studio_screens_support.h"

#include "common/await_result.h"
#include "common/http_peer.h"
#include "common/merge_list_peer.h"
#include "common/temp_home.h"

#include "chat_session/chat_message.h"
#include "conversation/ui/message/message_item.h"
#include "image_studio/image_history.h"
#include "image_studio/ui/image_gen_progress_panel.h"
#include "image_studio/ui/image_model_views.h"
#include "image_studio/ui/image_studio_policy_dialog.h"
#include "image_studio/ui/model_download_listener.h"
#include "image_studio/ui/screen_image_studio.h"
#include "l10n/localization.h"
#include "model_library/local_model_manager.h"
#include "model_library/model_hub.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "widgets/focus_ring.h"
#include "widgets/generated_images.h"
#include "widgets/image_viewer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCoroTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <thread>

namespace corvelle::app {
namespace {

using namespace std::chrono_literals;
using test::finish;
using test::resultOf;
using test::waitUntil;

QString base64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

// The dialog that is open now with that object name (top-level), or nullptr.
QDialog* openDialog(const QString& name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->objectName() == name && d->isVisible()) return d;
  return nullptr;
}

template <typename T = QWidget>
T* child(QWidget* root, const QString& name) {
  return root->findChild<T*>(name);
}

// ---- the capped decoder and the chat's images ----

TEST(ChatImages, DecodingCases) {
  const QByteArray png = test::pngBytes(40, 20);
  struct Case {
    const char* name;
    QString text;
    DecodedImage::Status status;
    QSize size;
  };
  const Case cases[] = {
      {"data URL", QStringLiteral("data:image/png;base64,") + base64(png), DecodedImage::Status::Ok, {40, 20}},
      {"bare base64", base64(png), DecodedImage::Status::Ok, {40, 20}},
      {"not base64", QStringLiteral("data:image/png;base64,@@not*base64@@"), DecodedImage::Status::BadData, {}},
      {"empty", QString(), DecodedImage::Status::BadData, {}},
      {"base64 of no image", base64("just some text, not pixels"), DecodedImage::Status::BadImage, {}},
      // Refused from its header: 400 million pixels are never decoded.
      {"20000 x 20000", base64(test::pngHeaderClaiming(20000, 20000)), DecodedImage::Status::TooLarge, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedImage d = generated_images::decodeText(c.text);
    EXPECT_EQ(int(d.status), int(c.status));
    if (c.status == DecodedImage::Status::Ok)
      EXPECT_EQ(d.image.size(), c.size);
    else
      EXPECT_TRUE(d.image.isNull());
  }
  // Scaled while it is read, inside the box and in proportion, never enlarged.
  EXPECT_EQ(generated_images::decodeBytes(test::pngBytes(1600, 800), QSize(400, 400)).image.size(), QSize(400, 200));
  EXPECT_EQ(generated_images::decodeBytes(png, QSize(400, 400)).image.size(), QSize(40, 20));
  // The same picture whichever way it was sent.
  EXPECT_EQ(generated_images::decodeText(cases[0].text).image, generated_images::decodeText(cases[1].text).image);
}

// Files go through the same cap, and only a regular file is opened: a pipe would hold the reader.
TEST(ChatImages, AnImageFileIsReadOnlyWhenItIsARegularFileWithinTheCap) {
  test::TempHome home;
  const auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile f(home.file(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
  };
  const QString fifo = home.file(QStringLiteral("pipe.png"));
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  const struct {
    const char* name;
    QString path;
    DecodedImage::Status status;
  } cases[] = {
      {"a picture", write(QStringLiteral("a.png"), test::pngBytes(40, 20)), DecodedImage::Status::Ok},
      {"no picture", write(QStringLiteral("b.png"), "words"), DecodedImage::Status::BadImage},
      {"20000 x 20000", write(QStringLiteral("c.png"), test::pngHeaderClaiming(20000, 20000)),
       DecodedImage::Status::TooLarge},
      {"a pipe", fifo, DecodedImage::Status::BadData},
      {"a folder", home.path(), DecodedImage::Status::BadData},
      {"missing", home.file(QStringLiteral("gone.png")), DecodedImage::Status::BadData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(int(resultOf(generated_images::decodeFileOffThread(c.path)).status), int(c.status));
  }
}

// Full size is up to 16 megapixels: decoded on a worker, the viewer opening when it is done
// while the window goes on handling events; a second click meanwhile opens no second viewer.
TEST(ChatImages, TheFullSizeViewerOpensOnceItsImageIsDecodedOffTheUiThread) {
  GeneratedImagesView view({base64(test::pngBytes(4096, 4096))});
  ASSERT_TRUE(waitUntil([&] { return view.settled(); }, 60000));
  const auto viewers = [] {
    QList<ImageViewer*> open;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* v = qobject_cast<ImageViewer*>(w); v && v->isVisible()) open << v;
    return open;
  };
  platform::detach(view.openViewer(0), "open the viewer");
  platform::detach(view.openViewer(0), "open the viewer again");
  EXPECT_TRUE(viewers().isEmpty());
  std::optional<bool> eventsRanFirst;
  QTimer::singleShot(0, [&] { eventsRanFirst = viewers().isEmpty(); });
  ASSERT_TRUE(waitUntil([&] { return !viewers().isEmpty(); }, 60000));
  EXPECT_EQ(eventsRanFirst, true);
  EXPECT_EQ(viewers().size(), 1);
  for (ImageViewer* v : viewers()) v->close();
}

TEST(ChatImages, TheViewShowsEachImageOrItsOwnErrorAndSavesWithoutATemporaryFile) {
  test::TempHome home;
  const QByteArray png = test::pngBytes(900, 600);
  GeneratedImagesView view({QStringLiteral("data:image/png;base64,") + base64(png), QStringLiteral("%%%"),
                            base64("plain words"), base64(test::pngHeaderClaiming(20000, 20000))});
  ASSERT_TRUE(waitUntil([&] { return view.settled(); }));
  const auto pictures = view.findChildren<QLabel*>(QStringLiteral("generatedImagePicture"));
  ASSERT_EQ(pictures.size(), 1);
  EXPECT_EQ(pictures[0]->size(), QSize(400, 266));
  QStringList errors;
  for (auto* l : view.findChildren<QLabel*>(QStringLiteral("generatedImageError"))) errors << l->text();
  EXPECT_EQ(errors, (QStringList{QStringLiteral("Failed to decode generated image"),
                                 QStringLiteral("Failed to load generated image"),
                                 QStringLiteral("Failed to load generated image")}));
  ASSERT_NE(pictures[0]->findChild<QWidget*>(QStringLiteral("generatedImageSave")), nullptr);

  // "Save as…" writes the bytes as sent to the place picked, and nowhere else.
  const QString target = home.file(QStringLiteral("picked.png"));
  QStringList suggested;
  generated_images::setSavePathPickerForTesting([&](QWidget*, QString name) -> QCoro::Task<std::optional<QString>> {
    suggested << name;
    co_return target;
  });
  const QStringList tempBefore = QDir::temp().entryList(QDir::Files);
  finish(view.saveImage(0));
  generated_images::setSavePathPickerForTesting({});
  QFile saved(target);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), png);
  ASSERT_EQ(suggested.size(), 1);
  EXPECT_TRUE(suggested[0].endsWith(QStringLiteral(".png")));
  EXPECT_EQ(QDir::temp().entryList(QDir::Files), tempBefore);
}

// Hundreds of images in one message, a thin strip among them, and a message deleted while
// its images are still being decoded.
TEST(ChatImages, HundredsOfImagesSettleAndADeletedMessageTakesNoResults) {
  test::TempHome home;
  QStringList images;
  for (int i = 0; i < 300; ++i) images << base64(test::pngBytes(32 + i % 7, 24));
  images << base64(test::pngBytes(1, 100000)) << QStringLiteral("not base64 at all!");
  {
    auto gone = std::make_unique<GeneratedImagesView>(images);
    gone.reset();
  }
  GeneratedImagesView view(images);
  ASSERT_TRUE(waitUntil([&] { return view.settled(); }, 20000));
  const auto pictures = view.findChildren<QLabel*>(QStringLiteral("generatedImagePicture"));
  ASSERT_EQ(pictures.size(), 301);
  EXPECT_EQ(pictures.last()->size(), QSize(1, GeneratedImagesView::kBox));
  const auto errors = view.findChildren<QLabel*>(QStringLiteral("generatedImageError"));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0]->text(), QStringLiteral("Failed to decode generated image"));
}

TEST(ChatImages, AMessageShowsItsGeneratedImagesBelowItsTextAndAnEmptyListShowsNone) {
  test::TempHome home;
  ChatMessage m;
  m.id = QStringLiteral("m1");
  m.text = QStringLiteral("Here is your fox.");
  m.metadata.insert(QStringLiteral("generatedImages"), QVariantList{base64(test::pngBytes(64, 64))});
  MessageItem item;
  item.resize(600, 400);
  item.setMessage(m, {});
  auto* view = item.findChild<GeneratedImagesView*>(QStringLiteral("generatedImagesView"));
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&] { return view->settled(); }));
  // The same list again keeps the view (and its decoded images).
  item.setMessage(m, {});
  EXPECT_EQ(item.findChild<GeneratedImagesView*>(QStringLiteral("generatedImagesView")), view);

  m.metadata.insert(QStringLiteral("generatedImages"), QVariantList{});
  item.setMessage(m, {});
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(item.findChild<GeneratedImagesView*>(QStringLiteral("generatedImagesView")), nullptr);
}

// ---- progress panel and policy ----

TEST(ProgressPanel, PercentTimesAndHeat) {
  struct Bar {
    int step, total;
    const char* percent;
    double fraction;
  };
  for (const Bar& b : {Bar{3, 4, "75%", 0.75}, Bar{0, 0, "0%", 0}, Bar{5, 4, "100%", 1}, Bar{-1, 4, "0%", 0}}) {
    ImageGenProgressPanel panel({});
    ImageGenProgressPanel::State s;
    s.step = b.step;
    s.totalSteps = b.total;
    panel.setState(s);
    EXPECT_EQ(child<QLabel>(&panel, QStringLiteral("imageGenPercent"))->text(), QString::fromLatin1(b.percent));
    EXPECT_DOUBLE_EQ(child<QWidget>(&panel, QStringLiteral("imageGenProgressBar"))->property("fraction").toDouble(),
                     b.fraction);
  }
  EXPECT_EQ(ImageGenProgressPanel::formatDuration(59900ms), QStringLiteral("59s"));
  EXPECT_EQ(ImageGenProgressPanel::formatDuration(60s), QStringLiteral("1m 0s"));
  EXPECT_EQ(ImageGenProgressPanel::formatDuration(125s), QStringLiteral("2m 5s"));

  ImageGenProgressPanel panel({});
  panel.resize(440, 240);
  ImageGenProgressPanel::State s;
  s.elapsed = 45s;
  panel.setState(s);
  EXPECT_EQ(child<QLabel>(&panel, QStringLiteral("imageGenTimes"))->property("fullText").toString(),
            QStringLiteral("Elapsed 45s"));
  s.timeLeft = 125s;
  panel.setState(s);
  EXPECT_EQ(child<QLabel>(&panel, QStringLiteral("imageGenTimes"))->property("fullText").toString(),
            QStringLiteral("Elapsed 45s · ~2m 5s left"));

  struct Heat {
    ThermalStatus status;
    bool paused;
    const char* text;
  };
  for (const Heat& h : {Heat{ThermalStatus::light, false, "Warm"},
                        Heat{ThermalStatus::moderate, false, "Cooling down — slowing generation"},
                        Heat{ThermalStatus::severe, false, "Hot"},
                        Heat{ThermalStatus::severe, true, "Paused — waiting for device to cool"},
                        Heat{ThermalStatus::critical, false, "Too hot — stopping"},
                        Heat{ThermalStatus::emergency, false, "Too hot — stopping"},
                        Heat{ThermalStatus::unknown, false, ""}, Heat{ThermalStatus::none, false, ""}})
    EXPECT_EQ(ImageGenProgressPanel::thermalText(h.status, h.paused), QString::fromUtf8(h.text));

  int cancels = 0;
  ImageGenProgressPanel withCancel([&] { ++cancels; });
  child<QPushButton>(&withCancel, QStringLiteral("imageGenCancel"))->click();
  EXPECT_EQ(cancels, 1);
}

TEST(PolicyDialog, CancelStoresNothingAndAgreeStoresBeforeItGoesOn) {
  for (const bool agree : {false, true}) {
    SCOPED_TRACE(agree ? "agree" : "cancel");
    int stored = 0;
    std::optional<bool> answer;
    platform::detach(
        [](int* stored, std::optional<bool>* answer) -> QCoro::Task<> {
          *answer = co_await ImageStudioPolicyDialog::ask(nullptr, [stored] { ++*stored; });
        }(&stored, &answer),
        "policy");
    ASSERT_TRUE(waitUntil([] { return openDialog(QStringLiteral("imageStudioPolicyDialog")) != nullptr; }));
    QDialog* d = openDialog(QStringLiteral("imageStudioPolicyDialog"));
    child<QPushButton>(d, agree ? QStringLiteral("policyAgree") : QStringLiteral("policyCancel"))->click();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, agree);
    EXPECT_EQ(stored, agree ? 1 : 0);
  }
}

// ---- the model views ----

TEST(ModelDownloadListener, ClosingOneViewNeverClearsAnotherViewsCallback) {
  auto& library = LocalModelManager::instance();
  library.resetForTesting();
  QStringList seen;
  // Another screen's callback, set before either view opened.
  library.onDownloadUpdate = [&](const QString& id, int, DownloadTaskStatus) { seen << QStringLiteral("other:") + id; };
  auto first = std::make_unique<ModelDownloadListener>(
      [&](const QString& id, int, DownloadTaskStatus) { seen << QStringLiteral("first:") + id; });
  auto second = std::make_unique<ModelDownloadListener>(
      [&](const QString& id, int, DownloadTaskStatus) { seen << QStringLiteral("second:") + id; });
  library.onDownloadUpdate(QStringLiteral("a"), 10, DownloadTaskStatus::Running);
  EXPECT_EQ(seen, (QStringList{"first:a", "second:a", "other:a"}));
  seen.clear();
  first.reset();
  library.onDownloadUpdate(QStringLiteral("b"), 20, DownloadTaskStatus::Running);
  EXPECT_EQ(seen, (QStringList{"second:b", "other:b"}));
  seen.clear();
  second.reset();
  ASSERT_TRUE(bool(library.onDownloadUpdate));
  library.onDownloadUpdate(QStringLiteral("c"), 30, DownloadTaskStatus::Running);
  EXPECT_EQ(seen, (QStringList{"other:c"}));
  // A callback set while a view was open stays when that view closes.
  auto third = std::make_unique<ModelDownloadListener>([](const QString&, int, DownloadTaskStatus) {});
  library.onDownloadUpdate = [&](const QString& id, int, DownloadTaskStatus) { seen << QStringLiteral("later:") + id; };
  third.reset();
  seen.clear();
  library.onDownloadUpdate(QStringLiteral("d"), 0, DownloadTaskStatus::Running);
  EXPECT_EQ(seen, (QStringList{"later:d"}));
  EXPECT_EQ(ModelDownloadListener::openCount(), 0);
  library.resetForTesting();
}

// A peer that has no model file (404) and one that starts a body and holds it.
struct ModelPeer {
  std::atomic<bool> release{false};
  std::atomic<int> heldRequests{0};
  HttpPeer peer;
  ModelPeer() {
    test::serveMergeList(peer.server);
    peer.server.Get("/held/model.gguf", [this](const httplib::Request&, httplib::Response& res) {
      ++heldRequests;
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write("GGUF", 4);
                                 while (!release && sink.is_writable()) std::this_thread::sleep_for(5ms);
                                 return false;
                               });
    });
    // Two megabytes of model, for a disk that holds less.
    peer.server.Get("/big/model.gguf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2 << 20, 'w'), "application/octet-stream");
    });
    peer.start();
  }
  ~ModelPeer() { release = true; }
};

struct ModelViews : ::testing::Test {
  test::TempHome home;
  ModelPeer server;
  void SetUp() override {
    LocalModelManager::instance().resetForTesting();
    // The catalogue's sizes, not this machine's free space, decide nothing here.
    LocalModelManager::instance().freeStorageBytes = [] { return qint64(1) << 40; };
    ModelHub::setBaseUrl(server.peer.url());
  }
  void TearDown() override {
    server.release = true;
    LocalModelManager::instance().freeStorageBytes = nullptr;
    LocalModelManager::instance().resetForTesting();
    ModelHub::setBaseUrl({});
  }
  // A catalogue image model whose file lies on the loopback peer.
  LocalModel catalogueModel(const QString& path) {
    QList<LocalModel> models = LocalModelManager::instance().getImageModels();
    EXPECT_FALSE(models.isEmpty());
    LocalModel m = models.value(0);
    m.downloadUrl = server.peer.url(path);
    return m;
  }
};

TEST_F(ModelViews, AFailedOrCancelledDownloadGivesTheRowItsButtonBackAndSaysSo) {
  for (const bool picker : {false, true}) {
    SCOPED_TRACE(picker ? "picker" : "download list");
    // Fails: the peer has no such file.
    LocalModel missing = catalogueModel(QStringLiteral("/missing/model.gguf"));
    ImageModelView::Config config{{missing}, {}};
    std::unique_ptr<ImageModelView> view;
    if (picker)
      view = std::make_unique<ModelPickerSheet>(config, ModelPickerSheet::Choice{});
    else
      view = std::make_unique<ModelDownloadList>(config);
    QStringList notices;
    view->notice = [&](const QString& t) { notices << t; };
    platform::detach(view->download(missing), "download");
    EXPECT_TRUE(view->downloading().contains(missing.id));
    ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
    ASSERT_EQ(notices.size(), 1);
    // With the library's reason.
    EXPECT_TRUE(notices[0].startsWith(QStringLiteral("The download of %1 failed: ").arg(missing.name)))
        << notices[0].toStdString();
    EXPECT_TRUE(notices[0].contains(QStringLiteral("404"))) << notices[0].toStdString();
    EXPECT_FALSE(view->downloading().contains(missing.id));
    const QString button = (picker ? QStringLiteral("pickerDownload_") : QStringLiteral("download_")) + missing.id;
    EXPECT_TRUE(waitUntil([&] { return view->findChild<QPushButton*>(button) != nullptr; }));

    // Cancelled by the library while its body is held.
    notices.clear();
    LocalModel held = catalogueModel(QStringLiteral("/held/model.gguf"));
    platform::detach(view->download(held), "download");
    std::optional<QString> task;
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& m : LocalModelManager::instance().availableModelsList())
        if (m.id == held.id && m.taskId && m.downloadStatus == DownloadTaskStatus::Running) task = m.taskId;
      return task.has_value();
    }));
    EXPECT_TRUE(view->downloading().contains(held.id));
    LocalModelManager::instance().cancelDownload(*task);
    ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
    EXPECT_EQ(notices, QStringList{QStringLiteral("The download of %1 was cancelled.").arg(held.name)});
    EXPECT_FALSE(view->downloading().contains(held.id));
    EXPECT_TRUE(view->findChild<QPushButton*>(button) != nullptr);
  }
}

TEST_F(ModelViews, ADownloadThatCannotStartSaysWhyAndProgressAbove99Completes) {
  // Too little room on the models' disk: the library refuses before any transfer.
  LocalModelManager::instance().freeStorageBytes = [] { return qint64(1024); };
  LocalModel noUrl = test::imageModel(QStringLiteral("no-url"), QStringLiteral("No room"));
  int refreshes = 0;
  ModelDownloadList list({{noUrl}, [&]() -> QCoro::Task<> {
                            ++refreshes;
                            co_return;
                          }});
  QStringList notices;
  list.notice = [&](const QString& t) { notices << t; };
  finish(list.download(noUrl));
  ASSERT_EQ(notices.size(), 1);
  EXPECT_TRUE(notices[0].startsWith(QStringLiteral("Failed to start download: "))) << notices[0].toStdString();
  EXPECT_TRUE(list.downloading().isEmpty());

  // 99 keeps the mark, 100 completes and runs the studio's set-up; a check that failed at
  // 100 is no completion.
  LocalModel other = test::imageModel(QStringLiteral("other"), QStringLiteral("Other"));
  ModelDownloadList second({{other, noUrl}, [&]() -> QCoro::Task<> {
                              ++refreshes;
                              co_return;
                            }});
  second.onProgress(other.id, 99, DownloadTaskStatus::Running);
  EXPECT_EQ(second.progressOf(other.id), 99);
  second.onProgress(QStringLiteral("no-url"), 100, DownloadTaskStatus::Failed);
  EXPECT_EQ(refreshes, 0);
  second.onProgress(other.id, 100, DownloadTaskStatus::Complete);
  EXPECT_TRUE(waitUntil([&] { return refreshes == 1; }));
  EXPECT_EQ(second.progressOf(other.id), 100);
}

QString focusName() {
  QWidget* f = QApplication::focusWidget();
  return f ? f->objectName() : QStringLiteral("<none>");
}

void press(int key) {
  QWidget* f = QApplication::focusWidget();
  ASSERT_NE(f, nullptr);
  QTest::keyClick(f, Qt::Key(key));
}

// By keyboard alone, in the shell's pane (no dialog around it): Tab reaches a card's Download
// button and Enter starts it; the focus stays on that card when the button becomes a bar; the
// arrows go from card to card and the menu key opens the card's menu.
TEST_F(ModelViews, TheDownloadListWorksByKeyboardAlone) {
  QList<LocalModel> catalogue = LocalModelManager::instance().getImageModels();
  ASSERT_GE(catalogue.size(), 2);
  LocalModel held = catalogueModel(QStringLiteral("/held/model.gguf"));
  const LocalModel second = catalogue[1];
  installFocusRing();
  QWidget pane;
  auto* column = new QVBoxLayout(&pane);
  auto* list = new ModelDownloadList({{held, second}, {}}, &pane);
  column->addWidget(list);
  pane.resize(600, 500);
  pane.show();
  pane.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&pane));
  const QString heldCard = QStringLiteral("downloadCard_") + held.id;
  list->findChild<QWidget*>(heldCard)->setFocus();
  ASSERT_EQ(focusName(), heldCard);
  press(Qt::Key_Tab);
  ASSERT_EQ(focusName(), QStringLiteral("download_") + held.id);
  ASSERT_NE(shownFocusRing(), nullptr);
  press(Qt::Key_Return);
  ASSERT_TRUE(list->downloading().contains(held.id));
  ASSERT_TRUE(waitUntil([&] { return focusName() == heldCard; })) << focusName().toStdString();
  // The ring follows the focus to the card: the keyboard's place still shows.
  EXPECT_NE(shownFocusRing(), nullptr);

  press(Qt::Key_Down);
  EXPECT_EQ(focusName(), QStringLiteral("downloadCard_") + second.id);
  press(Qt::Key_Up);
  EXPECT_EQ(focusName(), heldCard);
  press(Qt::Key_Down);
  press(Qt::Key_Menu);
  ASSERT_TRUE(waitUntil([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }));
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  EXPECT_EQ(menu->objectName(), QStringLiteral("imageModelMenu"));
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Download"));
  QTest::keyClick(menu, Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));

  for (const auto& m : LocalModelManager::instance().availableModelsList())
    if (m.id == held.id && m.taskId) LocalModelManager::instance().cancelDownload(*m.taskId);
  EXPECT_TRUE(waitUntil([&] { return !list->downloading().contains(held.id); }));
}

// The models' disk fills up during the transfer: the row says the download failed and gets its
// button back, and no model file appears under the model's name.
TEST_F(ModelViews, ADiskThatFillsDuringTheDownloadFailsItAndLeavesNoModelFile) {
  const QString folder = LocalModelManager::instance().getModelsDirectory();
  const QByteArray target = QFile::encodeName(folder);
  if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no permission to mount a tmpfs here";
  struct Unmount {
    QByteArray at;
    ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
  } unmount{target};
  LocalModel big = catalogueModel(QStringLiteral("/big/model.gguf"));
  ModelDownloadList list({{big}, {}});
  QStringList notices;
  list.notice = [&](const QString& t) { notices << t; };
  platform::detach(list.download(big), "download");
  ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }, 30000));
  ASSERT_EQ(notices.size(), 1);
  EXPECT_TRUE(notices[0].startsWith(QStringLiteral("The download of %1 failed").arg(big.name)))
      << notices[0].toStdString();
  EXPECT_FALSE(list.downloading().contains(big.id));
  EXPECT_TRUE(waitUntil([&] { return list.findChild<QPushButton*>(QStringLiteral("download_") + big.id); }));
  EXPECT_FALSE(QFile::exists(LocalModelManager::instance().modelFilePath(big, big.modelFormat)));
  EXPECT_FALSE(LocalModelManager::instance().getDownloadedModel(big.id).has_value());
}

// A view opened again while its model still downloads shows the Download button; pressing it
// follows the running transfer instead of starting a second one into the same partial file.
TEST_F(ModelViews, DownloadPressedAgainInALaterViewFollowsTheRunningTransfer) {
  LocalModel held = catalogueModel(QStringLiteral("/held/model.gguf"));
  auto first = std::make_unique<ModelDownloadList>(ImageModelView::Config{{held}, {}});
  platform::detach(first->download(held), "download");
  std::optional<QString> task;
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& m : LocalModelManager::instance().availableModelsList())
      if (m.id == held.id && m.taskId && m.downloadStatus == DownloadTaskStatus::Running) task = m.taskId;
    return task.has_value() && server.heldRequests == 1;
  }));
  first.reset();

  ModelDownloadList again({{held}, {}});
  QStringList notices;
  again.notice = [&](const QString& t) { notices << t; };
  auto* button = again.findChild<QPushButton*>(QStringLiteral("download_") + held.id);
  ASSERT_NE(button, nullptr);
  button->click();
  EXPECT_TRUE(again.downloading().contains(held.id));
  waitUntil([] { return false; }, 300);
  EXPECT_EQ(server.heldRequests, 1);
  // Its end still reaches the view.
  LocalModelManager::instance().cancelDownload(*task);
  ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
  EXPECT_EQ(notices, QStringList{QStringLiteral("The download of %1 was cancelled.").arg(held.name)});
  EXPECT_FALSE(again.downloading().contains(held.id));
}

TEST_F(ModelViews, DeletingAModelAsksFirst) {
  LocalModel model = test::imageModel(QStringLiteral("sdxs-512"), QStringLiteral("SDXS"));
  model.isDownloaded = true;
  int refreshes = 0;
  ModelPickerSheet sheet({{model},
                          [&]() -> QCoro::Task<> {
                            ++refreshes;
                            co_return;
                          }},
                         ModelPickerSheet::Choice{});
  for (const bool yes : {false, true}) {
    bool done = false;
    platform::detach(
        [](ModelPickerSheet* s, LocalModel m, bool* done) -> QCoro::Task<> {
          co_await s->confirmDeleteModel(m);
          *done = true;
        }(&sheet, model, &done),
        "delete");
    ASSERT_TRUE(waitUntil([] { return openDialog(QStringLiteral("deleteImageModelDialog")) != nullptr; }));
    QDialog* d = openDialog(QStringLiteral("deleteImageModelDialog"));
    child<QPushButton>(d, yes ? QStringLiteral("deleteImageModelConfirm") : QStringLiteral("deleteImageModelCancel"))
        ->click();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(refreshes, yes ? 1 : 0);
  }
}

// ---- the studio screen ----

struct Studio : ::testing::Test {
  test::TempHome home;
  test::ScriptedStudio script;
  QTemporaryDir models;
  void SetUp() override {
    script.modelsDir = models.path();
    script.models = {test::imageModel(QStringLiteral("sdxs-512"), QStringLiteral("SDXS-512")),
                     test::imageModel(QStringLiteral("lcm-dreamshaper-v7"), QStringLiteral("LCM Dreamshaper"))};
    script.install();
  }
  void placeFile(const QString& id) {
    QFile f(models.filePath(id + QStringLiteral(".gguf")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("GGUF");
  }
  std::unique_ptr<ScreenImageStudio> open(int width = 700) {
    auto screen = std::make_unique<ScreenImageStudio>();
    screen->resize(width, 700);
    screen->show();
    EXPECT_TRUE(waitUntil([&] { return screen->initialised(); }));
    return screen;
  }
  QString pngFile(const QString& name) {
    const QString path = home.file(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(test::pngBytes(64, 64));
    return path;
  }
};

TEST_F(Studio, WithoutAModelItOffersTheDownloadListAndAFileOnDiskMakesAModelUsable) {
  auto screen = open();
  EXPECT_EQ(screen->state(), ScreenImageStudio::State::setup);
  EXPECT_NE(screen->findChild<ModelDownloadList*>(), nullptr);
  EXPECT_NE(screen->findChild<QPushButton*>(QStringLiteral("download_sdxs-512")), nullptr);

  // A file under the model's id in the models folder, though the library lists nothing.
  placeFile(QStringLiteral("lcm-dreamshaper-v7"));
  finish(screen->init());
  EXPECT_EQ(screen->state(), ScreenImageStudio::State::compose);
  ASSERT_TRUE(screen->selectedModel());
  EXPECT_EQ(screen->selectedModel()->id, QStringLiteral("lcm-dreamshaper-v7"));
  EXPECT_EQ(*screen->selectedModel()->filePath, models.filePath(QStringLiteral("lcm-dreamshaper-v7.gguf")));
}

TEST_F(Studio, TheStoredChoiceWinsOnlyWhileItsModelIsOnDisk) {
  placeFile(QStringLiteral("sdxs-512"));
  placeFile(QStringLiteral("lcm-dreamshaper-v7"));
  platform::Preferences::instance().setString(QStringLiteral("image_gen_selected_model"),
                                              QStringLiteral("lcm-dreamshaper-v7"));
  EXPECT_EQ(open()->selectedModel()->id, QStringLiteral("lcm-dreamshaper-v7"));
  platform::Preferences::instance().setString(QStringLiteral("image_gen_selected_model"), QStringLiteral("gone"));
  EXPECT_EQ(open()->selectedModel()->id, QStringLiteral("sdxs-512"));
}

TEST_F(Studio, AGenerationRunsThroughItsStatesAndEndsInItsResult) {
  placeFile(QStringLiteral("sdxs-512"));
  auto screen = open();
  ASSERT_EQ(screen->state(), ScreenImageStudio::State::compose);
  struct Seed {
    const char* text;
    qint64 seed;
  };
  for (const Seed& s : {Seed{"", -1}, Seed{"abc", -1}, Seed{" 42 ", 42}})
    EXPECT_EQ(ScreenImageStudio::seedFromText(QString::fromLatin1(s.text)), s.seed) << s.text;

  screen->findChild<QLineEdit*>(QStringLiteral("studioSeed"))->setText(QStringLiteral("42"));
  screen->findChild<QPushButton*>(QStringLiteral("generateButton"))->click();
  ASSERT_TRUE(waitUntil([&] { return script.generations == 1; }));
  EXPECT_EQ(script.lastSeed, 42);
  EXPECT_EQ(screen->state(), ScreenImageStudio::State::generating);

  StudioEvent step;
  step.step = 1;
  step.totalSteps = 4;
  step.elapsed = 3s;
  step.thermal = ThermalStatus::severe;
  script.send(step);
  auto* panel = screen->findChild<ImageGenProgressPanel*>();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(child<QLabel>(panel, QStringLiteral("imageGenPercent"))->text(), QStringLiteral("25%"));
  EXPECT_EQ(child<QLabel>(panel, QStringLiteral("imageGenPreset"))->text(), QStringLiteral("Balanced"));
  EXPECT_TRUE(child<QLabel>(panel, QStringLiteral("imageGenHeat"))->text().contains(QStringLiteral("Paused")));
  child<QPushButton>(panel, QStringLiteral("imageGenCancel"))->click();
  EXPECT_TRUE(waitUntil([&] { return script.cancels == 1; }));

  const QString image = pngFile(QStringLiteral("1766000000000.png"));
  script.history = {StudioHistoryItem{QStringLiteral("1766000000000"), QStringLiteral("a fox"), image,
                                      QStringLiteral("Balanced"), QStringLiteral("sdxs-512"), 42}};
  StudioEvent done;
  done.kind = StudioEvent::Kind::Done;
  done.imagePath = image;
  done.seed = 42;
  script.send(done);
  ASSERT_TRUE(waitUntil([&] { return screen->state() == ScreenImageStudio::State::result; }));
  EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("resultCaption"))->text(), QStringLiteral("seed 42 · Balanced"));
  EXPECT_NE(screen->findChild<QLabel*>(QStringLiteral("resultImage")), nullptr);
  EXPECT_EQ(screen->history().size(), 1);
  screen->findChild<QPushButton*>(QStringLiteral("resultNewImage"))->click();
  EXPECT_EQ(screen->state(), ScreenImageStudio::State::compose);
  EXPECT_EQ(screen->findChild<QLineEdit*>(QStringLiteral("studioSeed"))->text(), QStringLiteral("42"));
}

// The prompt check takes a while (a long prompt is read on a worker): a second click, or Enter
// on the default button, meanwhile starts nothing more.
TEST_F(Studio, ASecondClickWhileThePromptIsCheckedStartsNoSecondGeneration) {
  placeFile(QStringLiteral("sdxs-512"));
  int checks = 0;
  ImageStudioBackend::instance().preflight = [&](QString, QString) -> QCoro::Task<StudioPreflight> {
    ++checks;
    co_await QCoro::sleepFor(std::chrono::milliseconds(150));
    co_return StudioPreflight{};
  };
  auto screen = open();
  auto* go = screen->findChild<QPushButton*>(QStringLiteral("generateButton"));
  go->click();
  go->click();
  ASSERT_TRUE(waitUntil([&] { return script.generations >= 1; }));
  waitUntil([] { return false; }, 300);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(script.generations, 1);
}

TEST_F(Studio, ErrorsAbortsAndRefusalsEachShowTheirOwnWay) {
  placeFile(QStringLiteral("sdxs-512"));
  auto screen = open();
  QStringList notices;
  screen->notice = [&](const QString& t) { notices << t; };
  auto start = [&] {
    const int before = script.generations;
    finish(screen->startGenerate(-1));
    return script.generations > before;
  };
  struct End {
    const char* name;
    StudioEvent event;
    std::optional<QString> error;
  };
  StudioEvent error;
  error.kind = StudioEvent::Kind::Error;
  error.message = QStringLiteral("Could not load the image model.");
  StudioEvent cancelled;
  cancelled.kind = StudioEvent::Kind::Aborted;
  StudioEvent hot = cancelled;
  hot.reason = StudioAbortReason::thermalCritical;
  StudioEvent timeout = cancelled;
  timeout.reason = StudioAbortReason::thermalTimeout;
  for (const End& e :
       {End{"error", error, error.message}, End{"user cancel", cancelled, std::nullopt},
        End{"too hot", hot, QStringLiteral("Stopped: the device got too hot.")},
        End{"hot too long", timeout, QStringLiteral("Stopped: the device stayed too hot to continue.")}}) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(start());
    script.send(e.event);
    EXPECT_EQ(screen->state(), ScreenImageStudio::State::compose);
    EXPECT_EQ(screen->errorMessage(), e.error);
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("studioError")) != nullptr, e.error.has_value());
  }

  // A restricted refusal and a cooldown are messages; the state stays; nothing generates.
  for (const char* text :
       {"That prompt is not allowed.", "Image generation is paused for 5 min after repeated blocked prompts."}) {
    script.preflight = StudioPreflight{QString::fromUtf8(text), false, {}, {}};
    notices.clear();
    EXPECT_FALSE(start());
    EXPECT_EQ(notices, QStringList{QString::fromUtf8(text)});
    EXPECT_EQ(screen->state(), ScreenImageStudio::State::compose);
  }
  // A zero-tolerance refusal opens the "Not allowed" dialog.
  script.preflight = StudioPreflight{QStringLiteral("This prompt is not allowed."), true, {}, {}};
  EXPECT_FALSE(start());
  ASSERT_TRUE(waitUntil([] { return openDialog(QStringLiteral("notAllowedDialog")) != nullptr; }));
  QDialog* dialog = openDialog(QStringLiteral("notAllowedDialog"));
  EXPECT_EQ(child<QLabel>(dialog, QStringLiteral("notAllowedText"))->text(),
            QStringLiteral("This prompt is not allowed."));
  child<QPushButton>(dialog, QStringLiteral("notAllowedOk"))->click();

  // Removed negative terms are said, and the generation still runs with the cleaned text.
  script.preflight = StudioPreflight{std::nullopt, false, QStringLiteral("blurry"), {QStringLiteral("dress")}};
  notices.clear();
  EXPECT_TRUE(start());
  EXPECT_EQ(notices, QStringList{QStringLiteral("Some negative prompt terms were removed by the content policy.")});
  script.send(cancelled);
  // A failed load is a message and leaves the compose controls.
  script.preflight = {};
  script.loadError = QStringLiteral("Model file not found — re-download the model.");
  notices.clear();
  EXPECT_FALSE(start());
  EXPECT_EQ(notices, QStringList{*script.loadError});
  EXPECT_EQ(screen->state(), ScreenImageStudio::State::compose);
}

// An engine library that cannot be opened makes the load throw: the message says so and the
// Generate button comes back, instead of "Loading model…" for good.
TEST_F(Studio, ALoadThatThrowsSaysWhyAndGivesTheButtonBack) {
  placeFile(QStringLiteral("sdxs-512"));
  ImageStudioBackend::instance().ensureModelLoaded = [](LocalModel) -> QCoro::Task<std::optional<QString>> {
    co_await QCoro::sleepFor(10ms);
    throw std::runtime_error("The image engine could not be opened: libdaubrey.so: cannot open shared object file");
  };
  auto screen = open();
  QStringList notices;
  screen->notice = [&](const QString& t) { notices << t; };
  finish(screen->startGenerate(-1));
  EXPECT_EQ(notices, QStringList{QStringLiteral(
                         "The image engine could not be opened: libdaubrey.so: cannot open shared object file")});
  auto* go = screen->findChild<QPushButton*>(QStringLiteral("generateButton"));
  ASSERT_NE(go, nullptr);
  EXPECT_TRUE(go->isEnabled());
  EXPECT_TRUE(go->text().endsWith(QStringLiteral("Generate")));
  EXPECT_EQ(screen->state(), ScreenImageStudio::State::compose);
  EXPECT_EQ(script.generations, 0);
}

// The selected model deleted from the picker while it generates: the engine still holds it, so
// the progress and its Cancel stay; the generation's end then shows the download list, as no
// model is left. A model whose file went elsewhere (the model library) sets the studio up
// again on the next press, so its download is offered.
TEST_F(Studio, DeletingTheSelectedModelKeepsARunningGenerationAndThenOffersTheDownload) {
  LocalModelManager::instance().resetForTesting();
  placeFile(QStringLiteral("sdxs-512"));
  auto screen = open();
  ASSERT_EQ(screen->state(), ScreenImageStudio::State::compose);
  finish(screen->startGenerate(-1));
  ASSERT_EQ(screen->state(), ScreenImageStudio::State::generating);

  screen->showModelPicker();
  ModelPickerSheet* picker = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = w->findChild<ModelPickerSheet*>()) picker = p;
    return picker != nullptr;
  }));
  QPointer<QWidget> pickerWindow = picker->window();
  bool deleted = false;
  platform::detach(
      [](ModelPickerSheet* p, LocalModel m, bool* done) -> QCoro::Task<> {
        co_await p->confirmDeleteModel(m);
        *done = true;
      }(picker, *screen->selectedModel(), &deleted),
      "delete");
  ASSERT_TRUE(waitUntil([] { return openDialog(QStringLiteral("deleteImageModelDialog")) != nullptr; }));
  child<QPushButton>(openDialog(QStringLiteral("deleteImageModelDialog")), QStringLiteral("deleteImageModelConfirm"))
      ->click();
  ASSERT_TRUE(waitUntil([&] { return deleted; }));
  EXPECT_FALSE(QFile::exists(models.filePath(QStringLiteral("sdxs-512.gguf"))));
  EXPECT_FALSE(screen->selectedModel().has_value());
  EXPECT_EQ(screen->state(), ScreenImageStudio::State::generating);
  auto* cancel = screen->findChild<QPushButton*>(QStringLiteral("imageGenCancel"));
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  ASSERT_TRUE(waitUntil([&] { return script.cancels == 1; }));
  StudioEvent aborted;
  aborted.kind = StudioEvent::Kind::Aborted;
  script.send(aborted);
  EXPECT_EQ(screen->state(), ScreenImageStudio::State::setup);
  EXPECT_NE(screen->findChild<QPushButton*>(QStringLiteral("download_sdxs-512")), nullptr);

  // Gone behind the studio's back: the press says so and the studio sets itself up again.
  placeFile(QStringLiteral("sdxs-512"));
  finish(screen->init());
  ASSERT_EQ(screen->state(), ScreenImageStudio::State::compose);
  QFile::remove(models.filePath(QStringLiteral("sdxs-512.gguf")));
  script.loadError = QStringLiteral("Model file not found — re-download the model.");
  finish(screen->startGenerate(-1));
  ASSERT_TRUE(waitUntil([&] { return screen->state() == ScreenImageStudio::State::setup; }));
  EXPECT_NE(screen->findChild<QPushButton*>(QStringLiteral("download_sdxs-512")), nullptr);
  if (pickerWindow) pickerWindow->close();
  LocalModelManager::instance().resetForTesting();
}

// The picker by keyboard alone: the model card opens it, the arrows go from row to row, Enter
// chooses a downloaded model and closes it, Escape closes it and changes nothing.
TEST_F(Studio, ThePickerWorksByKeyboardAlone) {
  placeFile(QStringLiteral("sdxs-512"));
  placeFile(QStringLiteral("lcm-dreamshaper-v7"));
  auto screen = open();
  screen->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
  auto openPicker = [&]() -> ModelPickerSheet* {
    auto* card = screen->findChild<QPushButton*>(QStringLiteral("modelCard"));
    if (!card) return nullptr;
    card->setFocus();
    press(Qt::Key_Space);
    ModelPickerSheet* picker = nullptr;
    waitUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = w->findChild<ModelPickerSheet*>(); p && p->isVisible()) picker = p;
      return picker && QApplication::activeWindow() == picker->window();
    });
    return picker;
  };
  ModelPickerSheet* picker = openPicker();
  ASSERT_NE(picker, nullptr);
  const QString first = QStringLiteral("pickerRow_sdxs-512");
  const QString second = QStringLiteral("pickerRow_lcm-dreamshaper-v7");
  picker->findChild<QWidget*>(first)->setFocus();
  ASSERT_EQ(focusName(), first);
  press(Qt::Key_Down);
  EXPECT_EQ(focusName(), second);
  press(Qt::Key_Up);
  EXPECT_EQ(focusName(), first);
  press(Qt::Key_Down);
  QPointer<QWidget> window = picker->window();
  press(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !window || !window->isVisible(); }));
  ASSERT_TRUE(screen->selectedModel());
  EXPECT_EQ(screen->selectedModel()->id, QStringLiteral("lcm-dreamshaper-v7"));
  // The rebuilt studio gives the focus back to its model card (its window's focus, which it
  // takes again when it is active again).
  EXPECT_TRUE(waitUntil(
      [&] { return screen->focusWidget() && screen->focusWidget()->objectName() == QStringLiteral("modelCard"); }));
  screen->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
  EXPECT_EQ(focusName(), QStringLiteral("modelCard"));

  picker = openPicker();
  ASSERT_NE(picker, nullptr);
  window = picker->window();
  press(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !window || !window->isVisible(); }));
  EXPECT_EQ(screen->selectedModel()->id, QStringLiteral("lcm-dreamshaper-v7"));
  EXPECT_EQ(screen->state(), ScreenImageStudio::State::compose);
}

// Five megabytes pasted into the prompt: the field keeps what the studio uses of a prompt and
// says so, instead of holding the screen for seconds while it lays the text out.
TEST_F(Studio, APastedHugePromptIsCutAndSaid) {
  placeFile(QStringLiteral("sdxs-512"));
  auto screen = open();
  QStringList notices;
  screen->notice = [&](const QString& t) { notices << t; };
  auto* prompt = screen->findChild<QPlainTextEdit*>(QStringLiteral("studioPrompt"));
  ASSERT_NE(prompt, nullptr);
  prompt->setPlainText(QStringLiteral("a lighthouse, "));
  prompt->moveCursor(QTextCursor::End);
  QString big;
  while (big.size() < 5 * 1024 * 1024) big += QStringLiteral("at dusk, oil painting, ");
  QApplication::clipboard()->setText(big);
  prompt->paste();
  const QString text = prompt->toPlainText();
  EXPECT_EQ(text.size(), ImageStudioHistory::kMaxPromptChars);
  EXPECT_TRUE(text.startsWith(QStringLiteral("a lighthouse, at dusk, oil painting, ")));
  EXPECT_EQ(notices, QStringList{QStringLiteral("The prompt was too long and was cut short.")});
  // A paste that fits is left whole and says nothing.
  notices.clear();
  prompt->setPlainText(QString());
  QApplication::clipboard()->setText(QStringLiteral("a red cat"));
  prompt->paste();
  EXPECT_EQ(prompt->toPlainText(), QStringLiteral("a red cat"));
  EXPECT_TRUE(notices.isEmpty());
}

TEST_F(Studio, ThePolicyIsAskedBeforeTheFirstGeneration) {
  placeFile(QStringLiteral("sdxs-512"));
  script.policyAccepted = false;
  auto screen = open();
  for (const bool agree : {false, true}) {
    bool done = false;
    platform::detach(
        [](ScreenImageStudio* s, bool* done) -> QCoro::Task<> {
          co_await s->startGenerate(-1);
          *done = true;
        }(screen.get(), &done),
        "generate");
    ASSERT_TRUE(waitUntil([] { return openDialog(QStringLiteral("imageStudioPolicyDialog")) != nullptr; }));
    child<QPushButton>(openDialog(QStringLiteral("imageStudioPolicyDialog")),
                       agree ? QStringLiteral("policyAgree") : QStringLiteral("policyCancel"))
        ->click();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(script.policyAccepted, agree);
    EXPECT_EQ(script.generations, agree ? 1 : 0);
  }
}

TEST_F(Studio, DeletingAHistoryImageAsksFirstAndTheGalleryEmpties) {
  placeFile(QStringLiteral("sdxs-512"));
  script.history = {StudioHistoryItem{QStringLiteral("1766000000001"), QStringLiteral("a boat"),
                                      pngFile(QStringLiteral("1766000000001.png")), QStringLiteral("Fast"),
                                      QStringLiteral("sdxs-512"), 7}};
  auto screen = open(1000);
  ASSERT_TRUE(screen->twoPanes());
  EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("historyThumb_1766000000001")), nullptr);
  for (const bool yes : {false, true}) {
    bool done = false;
    platform::detach(
        [](ScreenImageStudio* s, StudioHistoryItem e, bool* done) -> QCoro::Task<> {
          co_await s->confirmDeleteHistory(e);
          *done = true;
        }(screen.get(), script.history.value(0, StudioHistoryItem{QStringLiteral("1766000000001")}), &done),
        "delete");
    ASSERT_TRUE(waitUntil([] { return openDialog(QStringLiteral("deleteImageDialog")) != nullptr; }));
    child<QPushButton>(openDialog(QStringLiteral("deleteImageDialog")),
                       yes ? QStringLiteral("deleteImageConfirm") : QStringLiteral("deleteImageCancel"))
        ->click();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(script.deleted.size(), yes ? 1 : 0);
  }
  EXPECT_TRUE(screen->history().isEmpty());
  auto* empty = screen->findChild<QLabel*>(QStringLiteral("galleryEmpty"));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->text(), QStringLiteral("Your images will appear here"));
}

// history.json is only a file: an entry may name a pipe, a folder or a device, and reading one
// must never hang the screen. A watchdog plays the writer, so a reader that blocked shows up.
TEST_F(Studio, AHistoryEntryNamingAPipeOrAFolderShowsAsBrokenWithoutReadingIt) {
  placeFile(QStringLiteral("sdxs-512"));
  const QString fifo = home.file(QStringLiteral("1766000000002.png"));
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  const QString folder = home.file(QStringLiteral("1766000000003.png"));
  ASSERT_TRUE(QDir().mkpath(folder));
  script.history = {
      StudioHistoryItem{QStringLiteral("1"), QStringLiteral("a boat"), pngFile(QStringLiteral("1766000000001.png"))},
      StudioHistoryItem{QStringLiteral("2"), QStringLiteral("a pipe"), fifo},
      StudioHistoryItem{QStringLiteral("3"), QStringLiteral("a folder"), folder},
      StudioHistoryItem{QStringLiteral("4"), QStringLiteral("a device"), QStringLiteral("/dev/zero")}};
  std::atomic<bool> stop{false};
  std::atomic<int> readers{0};
  std::thread watchdog([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const int fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ++readers;
        ::close(fd);
      }
    }
  });
  auto screen = open(1000);
  screen->openHistoryEntry(script.history[1]);
  screen->openHistoryEntry(script.history[3]);
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w != screen.get()) w->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  watchdog.join();
  EXPECT_EQ(readers.load(), 0);
  const auto tip = [&](const char* id) {
    auto* thumb = screen->findChild<QWidget*>(QString::fromLatin1(id));
    return thumb ? thumb->toolTip() : QString();
  };
  for (const char* id : {"historyThumb_2", "historyThumb_3", "historyThumb_4"})
    EXPECT_TRUE(waitUntil([&] { return tip(id) == QStringLiteral("Image file missing"); })) << id;
  EXPECT_EQ(tip("historyThumb_1"), QStringLiteral("a boat"));
}

// Opening a picture of the gallery twice while it is still decoded opens one viewer.
TEST_F(Studio, AHistoryPictureOpenedTwiceWhileItDecodesOpensOneViewer) {
  placeFile(QStringLiteral("sdxs-512"));
  script.history = {
      StudioHistoryItem{QStringLiteral("1"), QStringLiteral("a boat"), pngFile(QStringLiteral("1766000000001.png"))}};
  auto screen = open(1000);
  const auto viewers = [] {
    QList<ImageViewer*> shown;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* v = qobject_cast<ImageViewer*>(w); v && v->isVisible()) shown << v;
    return shown;
  };
  screen->openHistoryEntry(script.history[0]);
  screen->openHistoryEntry(script.history[0]);
  ASSERT_TRUE(waitUntil([&] { return !viewers().isEmpty(); }));
  QTest::qWait(200);
  EXPECT_EQ(viewers().size(), 1);
  for (ImageViewer* v : viewers()) v->close();
  // Once it is shown, the next open opens again.
  screen->openHistoryEntry(script.history[0]);
  EXPECT_TRUE(waitUntil([&] { return viewers().size() == 1; }));
  for (ImageViewer* v : viewers()) v->close();
}

// A history of thousands: the gallery holds a page of cells, and "Show more images" adds the
// next page until all are shown.
TEST_F(Studio, ALongHistoryShowsAPageOfTheGalleryAtATime) {
  placeFile(QStringLiteral("sdxs-512"));
  const QString one = pngFile(QStringLiteral("1766000000001.png"));
  const int total = ScreenImageStudio::kGalleryPage * 2 + 7;
  for (int i = 0; i < total; ++i) script.history << StudioHistoryItem{QString::number(i), QStringLiteral("p"), one};
  auto screen = open(1000);
  const auto cells = [&] {
    int n = 0;
    for (auto* w : screen->findChildren<QWidget*>())
      if (w->objectName().startsWith(QStringLiteral("historyThumb_"))) ++n;
    return n;
  };
  for (const int expected : {ScreenImageStudio::kGalleryPage, ScreenImageStudio::kGalleryPage * 2, total}) {
    EXPECT_EQ(cells(), expected);
    EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("historyThumb_%1").arg(expected - 1)), nullptr);
    auto* more = screen->findChild<QPushButton*>(QStringLiteral("galleryShowMore"));
    if (expected == total) {
      EXPECT_EQ(more, nullptr);
      break;
    }
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more->text(), QStringLiteral("Show more images"));
    more->click();
  }
}

TEST_F(Studio, TheLayoutSplitsAt900AndTheNegativePromptFollowsTheModel) {
  placeFile(QStringLiteral("sdxs-512"));
  placeFile(QStringLiteral("lcm-dreamshaper-v7"));
  auto screen = open(900);
  EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("composePane")), nullptr);
  screen->resize(899, 700);
  EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("composePane")), nullptr);
  EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("composeList")), nullptr);

  // sdxs-512 guides at 1.0: no negative prompt; lcm at 1.5: one.
  qobject_cast<QAbstractButton*>(screen->findChild<QWidget*>(QStringLiteral("advancedToggle")))->click();
  // Placed fields are shown, the others hidden (the new rows show once the loop runs).
  EXPECT_FALSE(screen->findChild<QLineEdit*>(QStringLiteral("studioSeed"))->isHidden());
  EXPECT_TRUE(screen->findChild<QLineEdit*>(QStringLiteral("studioNegative"))->isHidden());
  platform::Preferences::instance().setString(QStringLiteral("image_gen_selected_model"),
                                              QStringLiteral("lcm-dreamshaper-v7"));
  finish(screen->init());
  EXPECT_FALSE(screen->findChild<QLineEdit*>(QStringLiteral("studioNegative"))->isHidden());
}

TEST_F(Studio, GoingToTheBackgroundStopsAGenerationOnlyInGpuMode) {
  placeFile(QStringLiteral("sdxs-512"));
  auto screen = open();
  for (const bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "gpu" : "cpu");
    platform::Preferences::instance().setBool(QStringLiteral("image_gen_use_gpu"), gpu);
    finish(screen->startGenerate(-1));
    const int cancelsBefore = script.cancels;
    QMetaObject::invokeMethod(qApp, [] { Q_EMIT qApp->applicationStateChanged(Qt::ApplicationHidden); });
    test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(script.cancels, cancelsBefore + (gpu ? 1 : 0));
    StudioEvent aborted;
    aborted.kind = StudioEvent::Kind::Aborted;
    script.send(aborted);
    EXPECT_EQ(screen->errorMessage().has_value(), gpu);
    if (gpu) {
      EXPECT_TRUE(screen->errorMessage()->startsWith(QStringLiteral("Generation stopped: GPU mode")));
    }
  }
}

}  // namespace
}  // namespace corvelle::app
