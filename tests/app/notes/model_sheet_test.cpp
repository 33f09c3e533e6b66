// The transcription-model sheet over a store fed by a release host on 127.0.0.1.

#include "notes/transcription/asr_catalog.h"
#include "notes/transcription/asr_model_store.h"
#include "notes/transcription/transcription_choice.h"
#include "notes/ui/model_tile.h"
#include "notes/ui/transcription_model_sheet.h"

#include "common/await_result.h"
#include "common/temp_home.h"
#include "models_support.h"
#include "tiny_model_facade.h"

#include "app_services/desktop_mode.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::ReleaseHost;
using corvelle::test::waitUntil;

namespace {

// The host serves the archive under this name, so it has to match the file that a download of
// whisper-tiny-en requests.
const char* const kTinyArchive = "sherpa-onnx-whisper-tiny.en.tar.bz2";

// Does nothing unless the variable names a folder. When it does, the widget is also resized, so
// size checks belong before this call.
void screenshot(QWidget& w, const QString& name) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  w.resize(520, 640);
  w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Opens real sheets on an empty documents folder, with downloads sent to the local host. The tests
// share one path: build a sheet, wait in open until it has loaded, then look up rows and buttons
// by object name.
struct ModelSheet : ::testing::Test {
  corvelle::test::TempHome home;
  ReleaseHost host;
  QString documents;
  void SetUp() override {
    documents = home.file(QStringLiteral("documents"));
    // The archive host is read from the preferences, so it is redirected before a test builds its
    // sheet.
    Preferences::instance().setString(QLatin1String(AsrCatalog::kArchiveHostKey), host.peer.url());
  }
  // Reads the stored choice through a new object, so it can differ from what a sheet shows as
  // selected.
  std::optional<QString> savedChoice() const { return TranscriptionChoice(Preferences::instance()).selectedId(); }
  static ModelTile* tile(QWidget& sheet, const QString& id) {
    return sheet.findChild<ModelTile*>(QStringLiteral("modelTile_") + id);
  }
  // The row must exist, so this is for ids the sheet is known to list.
  static QString subtitle(QWidget& sheet, const QString& id) {
    return tile(sheet, id)->findChild<QLabel*>(QStringLiteral("subtitle"))->text();
  }
  static QPushButton* downloadButton(QWidget& sheet, const QString& id) {
    return sheet.findChild<QPushButton*>(QStringLiteral("download_") + id);
  }
  // A new sheet starts with a loading bar and fills in its rows while the event loop runs. Rows
  // and the selection may be read only after this wait.
  static void open(TranscriptionModelSheet& sheet) {
    EXPECT_NE(sheet.findChild<QProgressBar*>(QStringLiteral("loading")), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
  }
};

}  // namespace

TEST_F(ModelSheet, WithNothingToRunOnlyTheDownloadButtonsAreLive) {
  TranscriptionModelSheet sheet(documents);
  open(sheet);
  EXPECT_EQ(sheet.selectedId(), std::nullopt);
  const QStringList ids{"whisper-base", "whisper-base-en", "whisper-tiny-en", "loaded_chat_model"};
  for (const QString& id : ids) {
    SCOPED_TRACE(id.toStdString());
    ModelTile* row = tile(sheet, id);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->isTappable());
    EXPECT_FALSE(row->findChild<QRadioButton*>(QStringLiteral("mark"))->isEnabled());
    EXPECT_FALSE(row->findChild<QLabel*>(QStringLiteral("title"))->isEnabled());
    EXPECT_FALSE(row->findChild<QLabel*>(QStringLiteral("subtitle"))->isEnabled());
    // The chat model is loaded elsewhere in the app, so its row has no download button.
    if (id != QLatin1String("loaded_chat_model")) {
      EXPECT_TRUE(downloadButton(sheet, id)->isEnabled());
    }
  }
  EXPECT_EQ(subtitle(sheet, QStringLiteral("whisper-base")),
            QStringLiteral("197 MB · 4.3% word error rate\nRecommended. Handles any language, including Hindi."));
  EXPECT_EQ(tile(sheet, QStringLiteral("whisper-base"))->findChild<QLabel*>(QStringLiteral("badge"))->text(),
            QStringLiteral("Recommended"));
  // The badge is absent from other rows, not just empty.
  EXPECT_EQ(tile(sheet, QStringLiteral("whisper-tiny-en"))->findChild<QLabel*>(QStringLiteral("badge")), nullptr);
  EXPECT_EQ(subtitle(sheet, QStringLiteral("loaded_chat_model")),
            QStringLiteral("Unavailable — no local model is loaded."));

  // A dimmed row ignores a click even though it has a tap action.
  QTest::mouseClick(tile(sheet, QStringLiteral("whisper-base")), Qt::LeftButton);
  EXPECT_EQ(savedChoice(), std::nullopt);
  EXPECT_EQ(sheet.selectedId(), std::nullopt);
  screenshot(sheet, QStringLiteral("transcription_model_sheet_empty"));
}

// Opened from a wide desktop window the sheet is a dialog as large as its content (it once
// opened at 200 x 100), in light, dark and Arabic.
TEST_F(ModelSheet, OpensAsADialogThatShowsItsContent) {
  // The variable is removed so that show takes the path of a normal desktop run, and its old value
  // is kept for the end of the test.
  const QByteArray wasUnderTest = qgetenv(kWidgetTestEnvVar);
  qunsetenv(kWidgetTestEnvVar);
  QWidget window;
  window.resize(1200, 800);
  window.show();
  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    // apply takes no argument, so the brightness has to be in the preferences before it is called.
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    // Stays at the invalid size -1 x -1 when no dialog turns up, which fails both size checks
    // below.
    QSize seen;
    // Set up before show, because runTask waits until the dialog has closed. The callback measures
    // the open dialog and then rejects it, which lets that wait end. seen and look are captured by
    // reference and outlive the wait.
    QTimer::singleShot(400, &window, [&seen, &look]() {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        // Other top-level widgets, including the host window, are passed over; only the visible
        // sheet dialog is measured and closed.
        if (!dialog || dialog->objectName() != QLatin1String("desktopSurface") || !dialog->isVisible()) continue;
        seen = dialog->size();
        const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
        if (!dir.isEmpty())
          dialog->grab().save(dir + QStringLiteral("/transcription_model_dialog_") + QLatin1String(look.name) +
                              QStringLiteral(".png"));
        dialog->reject();
      }
    });
    ASSERT_TRUE(corvelle::test::runTask(TranscriptionModelSheet::show(&window)));
    EXPECT_GE(seen.width(), 460) << look.name;
    EXPECT_GE(seen.height(), 520) << look.name;
  }
  // Language, theme and style sheet belong to the whole process, so they are put back for the
  // tests that follow.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  qApp->setStyleSheet(QString());
  AppTheme::resetForTesting();
  // A null value means the variable was not set before, so it is left unset.
  if (!wasUnderTest.isNull()) qputenv(kWidgetTestEnvVar, wasUnderTest);
}

TEST_F(ModelSheet, ADownloadFromTheSheetBecomesTheChoice) {
  // In Held mode the transfer stops part-way until released is set, which leaves time to check the
  // sheet during a download.
  host.serve(kTinyArchive, corvelle::test::tinyEnArchive(), ReleaseHost::Mode::Held);
  // What an interrupted transfer left: the sheet tidies it away when it opens.
  const QString leftover = AsrModelStore(documents).storeDir() + QStringLiteral("/whisper-base.tar.bz2.part");
  QDir().mkpath(QFileInfo(leftover).absolutePath());
  // Opening for writing is enough to create an empty file, and the temporary QFile closes it at
  // the end of the statement.
  QFile(leftover).open(QIODevice::WriteOnly);
  ASSERT_TRUE(QFileInfo::exists(leftover));

  TranscriptionModelSheet sheet(documents);
  open(sheet);
  EXPECT_FALSE(QFileInfo::exists(leftover));
  QTest::mouseClick(downloadButton(sheet, QStringLiteral("whisper-tiny-en")), Qt::LeftButton);
  // The progress box appears only after the click, so each poll looks it up again and tests it for
  // null first.
  ASSERT_TRUE(waitUntil([&] {
    auto* box = sheet.findChild<QWidget*>(QStringLiteral("progress_whisper-tiny-en"));
    return box && box->findChild<QProgressBar*>()->value() >= 50;
  }));
  EXPECT_EQ(sheet.downloadingId(), QStringLiteral("whisper-tiny-en"));
  EXPECT_EQ(sheet.findChild<QWidget*>(QStringLiteral("progress_whisper-tiny-en"))->findChild<QLabel*>()->text(),
            QStringLiteral("50%"));
  // One download at a time.
  EXPECT_FALSE(downloadButton(sheet, QStringLiteral("whisper-base"))->isEnabled());
  EXPECT_FALSE(downloadButton(sheet, QStringLiteral("whisper-base-en"))->isEnabled());
  screenshot(sheet, QStringLiteral("transcription_model_sheet_downloading"));

  // The rest of the archive is sent from here on. An empty downloadingId then marks the end of the
  // download.
  host.released = true;
  ASSERT_TRUE(waitUntil([&] { return !sheet.downloadingId(); }));
  // The finished model is selected and saved without a click on its row, since no choice had been
  // made before.
  EXPECT_EQ(sheet.selectedId(), QStringLiteral("whisper-tiny-en"));
  EXPECT_EQ(savedChoice(), QStringLiteral("whisper-tiny-en"));
  EXPECT_NE(sheet.findChild<QLabel*>(QStringLiteral("downloaded_whisper-tiny-en")), nullptr);
  EXPECT_TRUE(tile(sheet, QStringLiteral("whisper-tiny-en"))->isTappable());
  EXPECT_TRUE(downloadButton(sheet, QStringLiteral("whisper-base"))->isEnabled());
  screenshot(sheet, QStringLiteral("transcription_model_sheet_downloaded"));

  // A second opening finds the model and the saved choice.
  TranscriptionModelSheet again(documents);
  open(again);
  // The second sheet has received nothing from the first, so it must get both facts from the store
  // and the preferences.
  EXPECT_EQ(again.selectedId(), QStringLiteral("whisper-tiny-en"));
  EXPECT_TRUE(tile(again, QStringLiteral("whisper-tiny-en"))->isSelected());
}

TEST_F(ModelSheet, AFailedDownloadSaysSoAndKeepsTheChoice) {
  // A choice is saved first, so that the failed download has something it could wrongly replace.
  TranscriptionChoice(Preferences::instance()).select(QStringLiteral("loaded_chat_model"));
  TranscriptionModelSheet sheet(documents);
  QStringList notices;
  // Collects the messages in a list, which also shows whether one failure is reported more than
  // once.
  sheet.notice = [&](const QString& text) { notices << text; };
  open(sheet);
  // This test loads no chat model, yet the saved choice is still shown as selected.
  EXPECT_EQ(sheet.selectedId(), QStringLiteral("loaded_chat_model"));
  QTest::mouseClick(downloadButton(sheet, QStringLiteral("whisper-base-en")), Qt::LeftButton);  // the host has none
  ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
  EXPECT_EQ(notices, QStringList{QStringLiteral(
                         "Could not download Whisper base (English only). Check your connection and try again.")});
  EXPECT_EQ(sheet.selectedId(), QStringLiteral("loaded_chat_model"));
  EXPECT_EQ(savedChoice(), QStringLiteral("loaded_chat_model"));
  // The button is live again, so the download can be retried from the same sheet.
  EXPECT_TRUE(downloadButton(sheet, QStringLiteral("whisper-base-en"))->isEnabled());
}

TEST_F(ModelSheet, ADownloadThatEndsAfterTheSheetClosedKeepsTheModelAndPicksNothing) {
  host.serve(kTinyArchive, corvelle::test::tinyEnArchive(), ReleaseHost::Mode::Held);
  // Created on the heap so that it can be deleted in the middle of the download.
  auto* sheet = new TranscriptionModelSheet(documents);
  open(*sheet);
  QTest::mouseClick(downloadButton(*sheet, QStringLiteral("whisper-tiny-en")), Qt::LeftButton);
  // The download must be under way before the sheet goes. runningDownloads is static, so it can
  // still be asked when the sheet is gone.
  ASSERT_TRUE(waitUntil([&] { return !AsrModelStore::runningDownloads().isEmpty(); }));
  delete sheet;
  host.released = true;
  ASSERT_TRUE(waitUntil([&] { return AsrModelStore::runningDownloads().isEmpty(); }));
  EXPECT_TRUE(AsrModelStore(documents).isDownloaded(*AsrCatalog::byId(QStringLiteral("whisper-tiny-en"))));
  // The model is kept, but without an open sheet no finished download may change the user's
  // choice.
  EXPECT_EQ(savedChoice(), std::nullopt);
}

TEST_F(ModelSheet, AChatModelWithoutAudioIsNamedAndCannotBePicked) {
  // Clears local inference first, so the row can only describe the model loaded below.
  corvelle::test::resetLocalInference();
  const QString model = corvelle::test::tinyChatModel(QStringLiteral("notes-tiny.gguf"));
  ASSERT_EQ(corvelle::test::loadIntoFacade(model, corvelle::test::tinyModelConfig(), 120000), std::nullopt);
  TranscriptionModelSheet sheet(documents);
  open(sheet);
  // The row names the model by its file name without the extension: notes-tiny.gguf becomes
  // notes-tiny.
  EXPECT_EQ(subtitle(sheet, QStringLiteral("loaded_chat_model")),
            QStringLiteral("Unavailable — notes-tiny does not accept audio. Load an audio-capable model such as "
                           "Gemma 4n, or download a speech model above."));
  EXPECT_FALSE(tile(sheet, QStringLiteral("loaded_chat_model"))->isTappable());
  // A loaded chat model that cannot take audio must not be selected by default either.
  EXPECT_EQ(sheet.selectedId(), std::nullopt);
  screenshot(sheet, QStringLiteral("transcription_model_sheet_chat_model"));
  // The loaded model belongs to the process and this fixture has no TearDown, so the test unloads
  // it itself.
  corvelle::test::runTask(LocalInference::instance().unloadModel(), 60000);
}
