/*
 * Drives the local models screen, its managers and the download upgrade banner against a temporary
 * home, then checks what the widgets, the files and the stored records show. A test first puts
 * files and preferences in place, resets the manager so that they are read afresh, and then opens
 * a screen and waits for its loading to end. Widgets are found by object name, so those names are
 * part of what the tests rely on. The managers, the preferences and the app language are shared by
 * the whole process, which is why the order of resets and language switches matters. The
 * formatters are checked separately, without a screen.
 */
#include "local_inference/inference_environment.h"
#include "model_library/custom_model_manager.h"
#include "model_library/download_engine.h"
#include "model_library/local_model_manager.h"
#include "model_library/mtp_upgrade_check.h"
#include "model_library/ui/model_details_sheet.h"
#include "model_library/ui/screen_local_models.h"

#include "l10n/localization.h"

#include "app/model_library/seeded_models.h"
#include "common/await_result.h"

#include "platform/preferences.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

using namespace corvelle::app;

namespace {

// The temporary home is a member, so it exists before SetUp() and outlives TearDown(). Both resets
// therefore run while the home is still in place.
struct Screens : ::testing::Test {
  corvelle::test::TempHome home;
  void SetUp() override {
    // The managers are singletons and would carry models over from a test that ran earlier in the
    // same process.
    LocalModelManager::instance().resetForTesting();
    CustomModelManager::instance().resetForTesting();
  }
  void TearDown() override {
    LocalModelManager::instance().resetForTesting();
    CustomModelManager::instance().resetForTesting();
  }

  // Waits for loading to end and then runs the pending events, so that the cards exist when the
  // caller counts them. A timeout marks the test as failed but still returns the screen, which the
  // caller owns.
  std::unique_ptr<ScreenLocalModels> open() {
    auto screen = std::make_unique<ScreenLocalModels>();
    screen->resize(1000, 1500);
    screen->show();
    EXPECT_TRUE(corvelle::test::waitUntil([&]() { return !screen->isLoading(); }));
    QApplication::processEvents();
    return screen;
  }

  static int cards(QWidget* screen, const char* name) {
    int n = 0;
    // Visibility is asked relative to the screen, so a card hidden by a filter is not counted even
    // if its widget still exists.
    for (auto* w : screen->findChildren<QWidget*>(QString::fromLatin1(name))) n += w->isVisibleTo(screen) ? 1 : 0;
    return n;
  }
};

}  // namespace

TEST_F(Screens, ListsDownloadedAndAvailableModelsWithFiltersAndSearch) {
  // Seeding has to come before open(): it resets the manager, and the stored records are read at
  // the next start.
  corvelle::test::seedDownloadedModels({QStringLiteral("qwen3-0.6b-q4"), QStringLiteral("gemma-3-270m-q4")});
  auto screen = open();
  EXPECT_EQ(cards(screen.get(), "downloadedCard"), 2);
  EXPECT_GT(cards(screen.get(), "availableCard"), 20);
  auto& manager = LocalModelManager::instance();
  // A running download shows its progress line with speed and time left.
  manager.onDownloadUpdate(QStringLiteral("smollm2-135m-q4"), 42, DownloadTaskStatus::Running);
  // The speed is in bytes per second and the time in seconds: 3.5 * 1048576 reads as 3.5 MB/s, and
  // 75 as 1m 15s.
  manager.onDownloadSpeed(QStringLiteral("smollm2-135m-q4"), 3.5 * 1048576, 75);
  QApplication::processEvents();
  bool found = false;
  for (auto* l : screen->findChildren<QLabel*>(QStringLiteral("progressLine"))) {
    if (l->text() == QString::fromUtf8("42% · 3.5 MB/s · 1m 15s left")) found = true;
  }
  // The lambda runs only when the check fails, and then lists the progress lines that were there
  // instead.
  EXPECT_TRUE(found) << [&]() {
    QStringList t;
    for (auto* l : screen->findChildren<QLabel*>(QStringLiteral("progressLine"))) t << l->text();
    return t.join(QLatin1Char('|')).toStdString();
  }();
  // Pictures for a person to look at, when asked for.
  if (const QByteArray out = qgetenv("CORVELLE_SCREENSHOT_DIR"); !out.isEmpty()) {
    // Several rounds of events let follow-up layout and paint work finish before the picture is
    // taken.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    screen->grab().save(QString::fromLocal8Bit(out) + QStringLiteral("/local_models.png"));
    // The sheet is built without a parent, so nothing else deletes it; the delete below is needed.
    auto* sheet = ModelDetailsSheet::build(*manager.catalogueEntry(QStringLiteral("qwen3-4b-q4")), nullptr);
    sheet->resize(620, 900);
    sheet->grab().save(QString::fromLocal8Bit(out) + QStringLiteral("/model_details.png"));
    delete sheet;
    for (const char* code : {"ar", "ja"}) {
      Localization::instance().apply(QLocale(QString::fromLatin1(code)));
      auto translated = open();
      for (int i = 0; i < 5; ++i) QApplication::processEvents();
      translated->grab().save(QString::fromLocal8Bit(out) + QStringLiteral("/local_models_%1.png").arg(code));
    }
    // The language holds for the whole process, and the checks further down compare English texts.
    Localization::instance().apply(QLocale(QStringLiteral("en")));
  }
  // The cards' badges speak the app's language.
  {
    Localization::instance().apply(QLocale(QStringLiteral("ja")));
    auto translated = open();
    QStringList texts;
    for (auto* l : translated->findChildren<QLabel*>()) texts << l->text();
    // English has to be back before the checks: the second one takes the current language's
    // wording as the text that must not appear.
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    // Fetches the Japanese texts directly, without switching the app's language again.
    const auto ja = lookupAppLocalizations(QLocale(QStringLiteral("ja")));
    EXPECT_TRUE(texts.contains(ja->modelLibBadgeReasoning()));
    EXPECT_FALSE(texts.contains(AppLocalizations::current().modelLibBadgeReasoning()));
  }
  auto* reasoning = screen->findChild<QToolButton*>(QStringLiteral("filter_Reasoning"));
  reasoning->click();
  QApplication::processEvents();
  // The filter covers both lists, so the two kinds of card are counted together.
  const int reasoningCount = cards(screen.get(), "availableCard") + cards(screen.get(), "downloadedCard");
  EXPECT_GT(reasoningCount, 5);
  reasoning->click();  // the selected chip again returns to All
  EXPECT_TRUE(screen->findChild<QToolButton*>(QStringLiteral("filter_All"))->isChecked());
  screen->findChild<QLineEdit*>(QStringLiteral("searchField"))->setText(QStringLiteral("zzz-nothing"));
  QApplication::processEvents();
  EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("emptyState"))->text(), "No models match your search");
  EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("modelCount"))->text(), "0 models");
}

// A cut download shows as paused with the share of the file a resume keeps: a part without a
// validator for the model's address starts again from zero, so it shows 0%.
TEST_F(Screens, AnInterruptedDownloadShowsWhatAResumeKeeps) {
  auto& manager = LocalModelManager::instance();
  corvelle::test::finish(manager.initialize());
  // The entry is a copy, so it stays usable when the loop below resets the manager.
  const LocalModel entry = *manager.catalogueEntry(QStringLiteral("smollm2-135m-q4"));
  const QString target = manager.modelFilePath(entry, entry.modelFormat);
  // The size of the chosen format is preferred, with the model's general size as the fallback. The
  // percentage is measured against this number.
  const qint64 expected = entry.sizeForFormat(entry.modelFormat).value_or(entry.sizeBytes);
  ASSERT_GT(expected, 0);
  const QString url = *entry.urlForFormat(entry.modelFormat);
  // The part file has the same length in each case; only the validator's address decides whether
  // the screen shows 50% or 0%.
  struct Case {
    const char* what;
    QString validatorUrl;  // empty: no validator
    int percent;
  } cases[] = {{"same address", url, 50}, {"no validator", QString(), 0}, {"another address", url + "?v=2", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // QFile does not create missing folders, so the part file's folder is made first.
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile part(DownloadEngine::partPath(target));
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    ASSERT_TRUE(part.resize(expected / 2));  // sparse: no real bytes written
    part.close();
    // Removes the validator left by the case before. Without this, the case with no validator
    // would find the one written for the same address and show 50%.
    QFile::remove(DownloadEngine::validatorPath(target));
    if (!c.validatorUrl.isEmpty()) {
      // The file object ends with this block, which flushes and closes the validator before the
      // manager reads it.
      QFile validator(DownloadEngine::validatorPath(target));
      ASSERT_TRUE(validator.open(QIODevice::WriteOnly));
      validator.write(nlohmann::json({{"url", c.validatorUrl.toStdString()}, {"etag", "\"v1\""}}).dump().c_str());
    }
    // The part was written behind the manager's back; after the reset, open() makes it look at the
    // disk again.
    manager.resetForTesting();
    auto screen = open();
    const QString wanted = QStringLiteral("%1% (Paused - tap Resume to continue)").arg(c.percent);
    QStringList lines;
    for (auto* l : screen->findChildren<QLabel*>(QStringLiteral("progressLine"))) lines << l->text();
    // The whole list is compared, so a progress line on another model's card would fail the test
    // too.
    EXPECT_EQ(lines, QStringList{wanted});
  }
}

TEST_F(Screens, AFailingStartStillFinishesLoadingAndShowsTheError) {
  // The models folder cannot be made: a file stands where it would go. (A damaged stored
  // record is no failure: it hides only itself.)
  const QString blocked = home.file(QStringLiteral("blocked"));
  {
    // The inner block closes the file, leaving an ordinary empty file where the models folder
    // should go.
    QFile f(blocked);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  // The folder setting has to be stored before open(), because the manager starts up while the
  // screen is loading.
  corvelle::platform::Preferences::instance().setString(QStringLiteral("models_root"), blocked);
  auto screen = open();
  auto* error = screen->findChild<QLabel*>(QStringLiteral("startupError"));
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->text().isEmpty());
  EXPECT_FALSE(screen->isLoading());
}

TEST_F(Screens, DeleteRemovesTheFileAndTheRecord) {
  corvelle::test::seedDownloadedModels({QStringLiteral("qwen3-0.6b-q4")});
  auto screen = open();
  auto& manager = LocalModelManager::instance();
  // A copy is taken because the file path and id are still needed after the record has been
  // deleted.
  const LocalModel model = *manager.getDownloadedModel(QStringLiteral("qwen3-0.6b-q4"));
  // The inference core finds the file through the library.
  manager.installInferenceHooks();
  auto& env = InferenceEnvironment::instance();
  EXPECT_EQ(env.downloadedModelPath(model.id), model.filePath);
  // The reverse lookup, from a file path back to the model, has to agree with the one by id.
  EXPECT_EQ(env.downloadedModelForPath(*model.filePath, ModelFormat::Gguf)->id, model.id);
  // With false the deletion goes ahead without a question; the next test passes true to get one.
  corvelle::test::finish(screen->deleteModel(model, false));
  // The hook answers from the manager's present state, so the deleted model is gone here without
  // installing the hooks again.
  EXPECT_FALSE(env.downloadedModelPath(model.id).has_value());
  // The inference environment is also shared by the process, and the fixture does not reset it.
  env.reset();
  EXPECT_FALSE(QFile::exists(*model.filePath));
  EXPECT_FALSE(manager.getDownloadedModel(model.id).has_value());
  EXPECT_EQ(cards(screen.get(), "downloadedCard"), 0);
}

// The question before a delete shows the model's name as it is: a name is never read as markup.
TEST_F(Screens, TheDeleteQuestionShowsTheNameAsPlainText) {
  corvelle::test::seedDownloadedModels({QStringLiteral("qwen3-0.6b-q4")});
  auto screen = open();
  LocalModel model = *LocalModelManager::instance().getDownloadedModel(QStringLiteral("qwen3-0.6b-q4"));
  // Only this local copy gets the markup name; the stored record keeps its own. The question has
  // to show the name it was handed.
  model.name = QStringLiteral("<b>bold</b> <a href=\"x\">link</a>");
  std::optional<Qt::TextFormat> format;
  QString shown;
  // The timer is set before the deletion starts because the question waits for an answer. The
  // callback fires from the event loop while the box is open, reads it and refuses.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // If no box is open, the format stays unset and the assertion after the deletion reports that
    // no question was asked.
    if (!box) return;
    format = box->textFormat();
    shown = box->text();
    box->reject();
  });
  corvelle::test::finish(screen->deleteModel(model, true));
  ASSERT_TRUE(format.has_value()) << "no question was asked";
  EXPECT_EQ(*format, Qt::PlainText);
  EXPECT_TRUE(shown.contains(model.name)) << shown.toStdString();
  EXPECT_TRUE(QFile::exists(*model.filePath)) << "a refused question deleted the file";

  // And the question before removing an imported model, whose file name is the person's own.
  corvelle::platform::Preferences::instance().setString(
      QStringLiteral("custom_models"),
      QStringLiteral(R"([{"fileName":"<i>mine</i>.gguf","filePath":"/nowhere/mine.gguf","sizeBytes":5,)"
                     R"("quantization":"Q4","addedAt":"2026-01-01T10:00:00.000"}])"));
  // The record has to be stored before this call reads it. Its file does not exist, and the entry
  // is still listed, as the card and the final count show.
  CustomModelManager::instance().initialize();
  screen = open();
  auto* card = screen->findChild<QWidget*>(QStringLiteral("customCard"));
  ASSERT_NE(card, nullptr);
  // Takes the first tool button found in the card, which has to be the one with the menu.
  auto* more = card->findChild<QToolButton*>();
  ASSERT_TRUE(more && more->menu() && !more->menu()->actions().isEmpty());
  // Cleared so that the answer from the first question cannot pass for one from the second.
  format.reset();
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    format = box->textFormat();
    shown = box->text();
    box->reject();
  });
  // Picks the action by position: removal has to stay last in the menu, or this triggers something
  // else.
  more->menu()->actions().back()->trigger();  // remove
  ASSERT_TRUE(format.has_value()) << "no question was asked";
  EXPECT_EQ(*format, Qt::PlainText);
  EXPECT_TRUE(shown.contains(QStringLiteral("<i>mine</i>.gguf"))) << shown.toStdString();
  // Refusing the question has to leave the imported record in the list.
  EXPECT_EQ(CustomModelManager::instance().customModels().size(), 1);
}

TEST(ScreenTexts, FormattersMatchTheirTables) {
  // One byte below 1 MiB still counts in KB, and 1023.999 rounds up to 1024. The next byte
  // switches the unit.
  EXPECT_EQ(ScreenLocalModels::formatSpeed(1048575), "1024 KB/s");
  EXPECT_EQ(ScreenLocalModels::formatSpeed(1048576), "1.0 MB/s");
  EXPECT_EQ(ScreenLocalModels::formatEta(59), "59s");
  EXPECT_EQ(ScreenLocalModels::formatEta(60), "1m 0s");
  EXPECT_EQ(ScreenLocalModels::formatEta(3600), "1h 0m");
  // The scores sit at the edges of the ranges, and a lower bound belongs to its own label: 85 is
  // Excellent and 84 is Great, 55 is Good and 54 is Fair.
  const std::pair<int, const char*> labels[] = {{85, "Excellent"}, {84, "Great"}, {70, "Great"},  {55, "Good"},
                                                {54, "Fair"},      {40, "Fair"},  {39, "Limited"}};
  for (const auto& [s, l] : labels) EXPECT_EQ(ScreenLocalModels::scoreLabel(s), l);
  EXPECT_EQ(ModelDetailsSheet::formatContextLength(1000000), "1M");
  EXPECT_EQ(ModelDetailsSheet::formatContextLength(999), "999");
  // Context lengths use decimal thousands and are rounded: 32768 / 1000 = 32.768, so 33K and not
  // 32K.
  EXPECT_EQ(ModelDetailsSheet::formatContextLength(32768), "33K");
  EXPECT_EQ(ModelDetailsSheet::shortLicenseName(QStringLiteral("APACHE-2.0")), "Apache 2.0");
  // An imported file's licence and quantization stand-in is shown in the app's language.
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  EXPECT_EQ(ModelDetailsSheet::shortLicenseName(QStringLiteral("Unknown")), "Unbekannt");
  EXPECT_EQ(ModelDetailsSheet::shownRecordValue(QStringLiteral("Unknown")), "Unbekannt");
  EXPECT_EQ(ModelDetailsSheet::shownRecordValue(QStringLiteral("Q4_K_M")), "Q4_K_M");
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  const QDateTime now(QDate(2026, 5, 14), QTime(12, 0));
  // The present time is passed in, so the result does not depend on the clock. Six days back is
  // still told in words, while eight days back is shown as a date.
  EXPECT_EQ(ScreenLocalModels::formatDate(now.addDays(-6), now), "6 days ago");
  EXPECT_EQ(ScreenLocalModels::formatDate(QDateTime(QDate(2026, 5, 6), QTime(12, 0)), now), "5/6/2026");
  LocalModel m;
  m.modelFamilyId = QStringLiteral("gemma-4n-e2b");
  m.selectedFormat = ModelFormat::Litertlm;
  // The two download times lie one minute apart, on either side of a midnight. The earlier one
  // needs a new download, and midnight itself already counts as new enough.
  m.downloadedAt = QDateTime(QDate(2026, 5, 5), QTime(23, 59));
  EXPECT_TRUE(ScreenLocalModels::needsMtpRedownload(m));
  m.downloadedAt = QDateTime(QDate(2026, 5, 6), QTime(0, 0));
  EXPECT_FALSE(ScreenLocalModels::needsMtpRedownload(m));
}

TEST_F(Screens, RedownloadBannerFollowsTheFilesAndThePersonsChoice) {
  auto& manager = LocalModelManager::instance();
  corvelle::test::finish(manager.initialize());
  EXPECT_FALSE(MtpUpgradeCheck::shouldShowBanner());
  const LocalModel entry = *manager.catalogueEntry(QStringLiteral("gemma-4n-e2b-q4"));
  const QString path = manager.modelFilePath(entry, ModelFormat::Litertlm);
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  // A single byte is enough for the model to count as downloaded here; neither the size nor the
  // content has to fit the model.
  f.write("x");
  f.close();
  // The format and the download time are the two values that make this record old enough for the
  // banner; the time is the last minute before the limit checked above.
  const LocalModel old = entry.copyWith({.filePath = path,
                                         .isDownloaded = true,
                                         .downloadedAt = QDateTime(QDate(2026, 5, 5), QTime(23, 59)),
                                         .selectedFormat = ModelFormat::Litertlm});
  corvelle::platform::Preferences::instance().setStringList(QStringLiteral("downloaded_models"),
                                                            {QString::fromStdString(old.toJson().dump())});
  // The record was written straight to the preferences, so the manager has to start again to pick
  // it up.
  manager.resetForTesting();
  corvelle::test::finish(manager.initialize());
  EXPECT_EQ(MtpUpgradeCheck::upgradableModels().size(), 1);
  EXPECT_TRUE(MtpUpgradeCheck::shouldShowBanner());
  MtpUpgradeCheck::snooze();
  EXPECT_FALSE(MtpUpgradeCheck::shouldShowBanner());
  // The snooze already hides the banner, so the effect of marking the model is checked on the list
  // of upgradable models instead.
  manager.markMtpSupported(old.id);
  EXPECT_TRUE(MtpUpgradeCheck::upgradableModels().isEmpty());
}
