// The device hardware page and its summary card over canned records and the engine's
// back-end record: loading, the two layouts, the back-end card, the copied report, the row
// menu, the card's tiles and its way to the page and back. Screenshots of both in light,
// dark and Arabic when CORVELLE_SCREENSHOT_DIR is set.

#include "common/temp_home.h"
#include "l10n/localization.h"
#include "local_inference/runtimes/engine_backend_info.h"
#include "local_inference/ui/device_hardware_summary.h"
#include "local_inference/ui/local_llm_config_settings.h"
#include "local_inference/ui/screen_device_hardware.h"
#include "platform/preferences.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "shell/page_frame.h"
#include "shell/themes/app_theme.h"
#include "widgets/navigator.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace corvelle::app;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace {

// A record in which nearly every optional row has something to show. 45875 of 65536 MB are free,
// which makes 30% used, and the architecture text holds two names so that it splits into two
// chips. vramMB stays unset, as the memory is shared.
DeviceCapabilities workstation() {
  DeviceCapabilities c;
  c.totalMemoryMB = 65536;
  c.availableMemoryMB = 45875;
  c.cpuCores = 20;
  c.performanceCores = 8;
  c.deviceModel = QStringLiteral("ThinkStation P3");
  c.isHighEndDevice = true;
  c.isMidRangeDevice = false;
  c.gpuName = QStringLiteral("Mali-G610");
  c.gpuAcceleration = QStringLiteral("Vulkan");
  c.osVersion = QStringLiteral("Linux 6.8.0");
  c.architecture = QStringLiteral("ARM64 (AArch64)");
  c.storageFreeMB = 123456;
  c.isUnifiedMemory = true;
  c.gpuCores = 10;
  return c;
}

// A missing row gives a text that matches no expected value, so the test fails with a readable
// message. A row that is found has to hold a label named rowValue.
QString rowValue(QWidget* screen, const char* row) {
  auto* w = screen->findChild<QWidget*>(QLatin1String(row));
  if (!w) return QStringLiteral("<no row>");
  return w->findChild<QLabel*>(QStringLiteral("rowValue"))->text();
}

QString labelText(QWidget* screen, const char* name) {
  auto* l = screen->findChild<QLabel*>(QLatin1String(name));
  return l ? l->text() : QStringLiteral("<none>");
}

// All chips of a card share one object name, so they are collected as a list; no chips give an
// empty one.
QStringList chipTexts(QWidget* screen, const char* name) {
  QStringList texts;
  for (auto* l : screen->findChildren<QLabel*>(QLatin1String(name))) texts << l->text();
  return texts;
}

// The back-end record and the language belong to the whole process. Both are set before each test,
// and the back-end record is emptied again afterwards, so that a case cannot colour the next.
class DeviceHardwareScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    Localization::instance().apply(QLocale(QStringLiteral("en_US")));
    EngineBackendInfo::current() = {};
  }
  void TearDown() override { EngineBackendInfo::current() = {}; }

  // Gives back a page that has finished loading. The record is captured by value because the page
  // calls the function after its constructor has been given it, and the parameter c ends with this
  // call.
  std::unique_ptr<ScreenDeviceHardware> open(DeviceCapabilities c = workstation()) {
    auto screen = std::make_unique<ScreenDeviceHardware>([c] { return c; });
    EXPECT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    return screen;
  }

  TempHome home;
};

TEST_F(DeviceHardwareScreen, ShowsTheSpinnerFirstAndCopiesNothingUntilLoaded) {
  // A marker: if copying did anything too early, this text would be gone.
  QApplication::clipboard()->setText(QStringLiteral("before"));
  ScreenDeviceHardware screen([] { return workstation(); });
  EXPECT_TRUE(screen.isLoading());
  // isVisibleTo asks whether the button would show if the page did. The page itself is not shown
  // here, so isVisible would be false in both states and prove nothing.
  EXPECT_FALSE(screen.findChild<QToolButton*>(QStringLiteral("deviceCopyInfo"))->isVisibleTo(&screen));
  screen.copyDeviceInfo();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
  EXPECT_EQ(labelText(&screen, "title"), QStringLiteral("Device Hardware"));
  // Waiting runs the event loop, which lets the load finish; until then the page stays in its
  // first state.
  ASSERT_TRUE(waitUntil([&] { return !screen.isLoading(); }));
  EXPECT_TRUE(screen.findChild<QToolButton*>(QStringLiteral("deviceCopyInfo"))->isVisibleTo(&screen));
}

TEST_F(DeviceHardwareScreen, CardsShowTheRecord) {
  auto screen = open();
  EXPECT_EQ(labelText(screen.get(), "deviceTierTitle"), QStringLiteral("High-End Device"));
  EXPECT_EQ(labelText(screen.get(), "deviceCpuBadge"), QStringLiteral("Compatible"));
  // The efficiency cores are the rest: 20 - 8 = 12.
  EXPECT_EQ(rowValue(screen.get(), "rowCores"), QStringLiteral("20 (8P + 12E)"));
  EXPECT_EQ(chipTexts(screen.get(), "architectureChip"), (QStringList{"ARM64", "AArch64"}));
  // The performance cores set the thread count, as in the record's own advice.
  EXPECT_EQ(rowValue(screen.get(), "rowThreads"), QStringLiteral("8"));
  // Divided by 1000: 65536 MB read as 65.5 GB. The shared memory in the VRAM row is divided by
  // 1024 and reads 64.0 GB, so the two figures differ for the same memory.
  EXPECT_EQ(rowValue(screen.get(), "rowTotalRam"), QStringLiteral("65.5 GB"));
  // (65536 - 45875) / 65536 is 0.30.
  EXPECT_EQ(labelText(screen.get(), "deviceMemoryUsed"), QStringLiteral("30% used"));
  EXPECT_EQ(rowValue(screen.get(), "rowVram"), QStringLiteral("Shared (64.0 GB Unified Memory)"));
  EXPECT_EQ(rowValue(screen.get(), "rowGpuLayers"), QStringLiteral("99"));
  EXPECT_EQ(labelText(screen.get(), "deviceGpuNote"), QStringLiteral("Vulkan supports all quantization formats"));
  // The state of the real machine, so it is compared with what the monitor says and not with a
  // fixed text.
  EXPECT_EQ(rowValue(screen.get(), "rowThermal"), thermalStatusLabel(ThermalMonitor::instance().current()));
  EXPECT_EQ(rowValue(screen.get(), "rowStorage"), QStringLiteral("123.5 GB"));
  EXPECT_EQ(rowValue(screen.get(), "rowContext"), QStringLiteral("16384 tokens"));

  // The fallback record: a single chip for a plain architecture, no VRAM, OS or storage row.
  DeviceCapabilities plain = DeviceCapabilities::fallback();
  // Without a part in brackets the text stays whole, although it contains a space.
  plain.architecture = QStringLiteral("Intel x86_64");
  auto modest = open(plain);
  EXPECT_EQ(labelText(modest.get(), "deviceTierTitle"), QStringLiteral("Mid-Range Device"));
  EXPECT_EQ(chipTexts(modest.get(), "architectureChip"), QStringList{QStringLiteral("Intel x86_64")});
  // These fields are 0 or empty in the fallback record, and such a row is left out instead of
  // showing a zero.
  for (const char* row : {"rowVram", "rowOs", "rowStorage", "rowGpuCores"})
    EXPECT_EQ(modest->findChild<QWidget*>(QLatin1String(row)), nullptr) << row;
  EXPECT_EQ(modest->findChild<QLabel*>(QStringLiteral("deviceGpuNote")), nullptr);
  auto bare = open(DeviceCapabilities::fallback());
  EXPECT_EQ(bare->findChild<QWidget*>(QStringLiteral("rowArchitecture")), nullptr);
}

// A value in Latin letters keeps to the far end of its row in a right-to-left language, as
// it does in English, rather than beside its label.
TEST_F(DeviceHardwareScreen, ValuesKeepToTheFarEndInBothDirections) {
  // Qt mirrors left and right alignment in a right-to-left layout unless AlignAbsolute is set. The
  // far end is the left one in Arabic, so the label needs AlignLeft together with that flag.
  for (const auto& [locale, end] : {std::pair{"en", Qt::AlignRight}, std::pair{"ar", Qt::AlignLeft}}) {
    SCOPED_TRACE(locale);
    // Set before the page is built, so that the labels are laid out in this language from the
    // start.
    Localization::instance().apply(QLocale(QString::fromLatin1(locale)));
    auto screen = open();
    for (const char* row : {"rowChipset", "rowOs", "rowLoadDir"}) {
      auto* w = screen->findChild<QWidget*>(QLatin1String(row));
      // Not every row exists for this record: the back-end record is empty here, so no load folder
      // is known.
      if (!w) continue;
      const Qt::Alignment a = w->findChild<QLabel*>(QStringLiteral("rowValue"))->alignment();
      EXPECT_TRUE(a & end) << row;
      EXPECT_TRUE(a & Qt::AlignAbsolute) << row;
    }
  }
  // The language outlives the fixture, and TearDown does not put it back.
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
}

TEST_F(DeviceHardwareScreen, CardsStandTwoAbreastFromAColumnOf600) {
  auto screen = open();
  // The widget that holds the cards decides on the layout by its own width, so the resize is sent
  // to it and not to the page.
  QWidget* body = screen->findChild<QWidget*>(QStringLiteral("deviceCards"))->parentWidget();
  auto* grid = static_cast<QGridLayout*>(screen->findChild<QWidget*>(QStringLiteral("deviceCards"))->layout());
  // Gives the row and column of a card in the grid, both counted from 0.
  auto rowOf = [&](const char* card) {
    int row, column, rows, columns;
    grid->getItemPosition(grid->indexOf(screen->findChild<QWidget*>(QLatin1String(card))), &row, &column, &rows,
                          &columns);
    return std::pair{row, column};
  };
  // The column is the body less its margins of 16.
  for (const auto& [width, wide] : {std::pair{632, true}, std::pair{631, false}, std::pair{900, true}}) {
    SCOPED_TRACE(width);
    // The event is sent by hand, as the page is not shown and no layout would resize it. sendEvent
    // returns after the handler has run, so the grid can be read at once.
    QResizeEvent resize(QSize(width, 800), body->size());
    QApplication::sendEvent(body, &resize);
    EXPECT_EQ(screen->usesWideLayout(), wide);
    if (wide) {
      // Side by side the second card stands next to the first and the third begins a new row; in
      // one column each card has a row of its own.
      EXPECT_EQ(rowOf("deviceCardMemory"), (std::pair{0, 1}));
      EXPECT_EQ(rowOf("deviceCardGpu"), (std::pair{1, 0}));
      EXPECT_EQ(rowOf("deviceCardAi"), (std::pair{2, 1}));
    } else {
      EXPECT_EQ(rowOf("deviceCardMemory"), (std::pair{1, 0}));
      EXPECT_EQ(rowOf("deviceCardBackends"), (std::pair{5, 0}));
    }
  }
}

TEST_F(DeviceHardwareScreen, BackendCardAndReportFollowTheEngineRecord) {
  struct Case {
    // The note about missing back ends needs a known load folder with nothing registered. The hint
    // belongs to the state in which neither is known. In the last case four chips are shown but
    // the badge counts one, since the lines for CPU variants are not back ends of their own.
    const char* name;
    QStringList entries;
    std::optional<QString> loadDir;
    QString badge;
    int chips;
    bool missingNote, hint;
    QStringList reportLines;  // in the copied report, in order
  } cases[] = {
      {"nothing known", {}, std::nullopt, QStringLiteral("Not loaded"), 0, false, true, {}},
      {"a folder, no back ends",
       {},
       QStringLiteral("/opt/corvelle/lib"),
       QStringLiteral("None registered"),
       0,
       true,
       false,
       {QStringLiteral("Inference Backends:"), QStringLiteral("  Load Dir: /opt/corvelle/lib"),
        QStringLiteral("  (none registered")}},
      {"CPU variants and one back end",
       {QStringLiteral("CPU variant: x86 SSE4.2"), QStringLiteral("CPU variant: x86 AVX2"),
        QStringLiteral("CPU variant: x86 AVX512"), QStringLiteral("CPU")},
       std::nullopt,
       QStringLiteral("1 active"),
       4,
       false,
       false,
       {QStringLiteral("Inference Backends:"), QStringLiteral("  - CPU variant: x86 SSE4.2"),
        QStringLiteral("  - CPU")}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The record is filled before the page is opened, because the page shows what it finds while
    // it is built.
    EngineBackendInfo::current() = {};
    EngineBackendInfo::current().registeredBackends = k.entries;
    EngineBackendInfo::current().backendLoadDir = k.loadDir;
    auto screen = open();
    EXPECT_EQ(labelText(screen.get(), "deviceBackendsBadge"), k.badge);
    EXPECT_EQ(chipTexts(screen.get(), "backendChip").size(), k.chips);
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("deviceBackendsMissing")) != nullptr, k.missingNote);
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("deviceBackendsHint")) != nullptr, k.hint);
    screen->copyDeviceInfo();
    const QString copied = QApplication::clipboard()->text();
    // The device part comes first and unchanged; the back ends are appended to it.
    EXPECT_TRUE(copied.startsWith(workstation().toCopyableText()));
    // With nothing known the report has no heading for back ends either.
    EXPECT_EQ(copied.contains(QStringLiteral("Inference Backends:")), !k.reportLines.isEmpty());
    // Checks the order: each search begins where the last line was found. The line feed in front
    // ties the match to the start of a line. A missing line gives -1, which fails, and max keeps
    // that -1 from becoming the next starting point.
    qsizetype at = 0;
    for (const QString& line : k.reportLines) {
      const qsizetype found = copied.indexOf(QLatin1Char('\n') + line, at);
      EXPECT_GE(found, at) << line.toStdString() << " in\n" << copied.toStdString();
      at = std::max(at, found);
    }
  }
  // The record comes from the preferences file: a long list is cut before it is shown.
  EngineBackendInfo::current().registeredBackends.clear();
  for (int i = 0; i < 500; ++i) EngineBackendInfo::current().registeredBackends << QStringLiteral("GPU%1").arg(i);
  auto crowded = open();
  // 500 entries were put in, and the page shows no more than its limit.
  EXPECT_EQ(chipTexts(crowded.get(), "backendChip").size(), ScreenDeviceHardware::kMaxBackendEntries);
}

TEST_F(DeviceHardwareScreen, CopyPutsTheReportOnTheClipboardAndSaysSo) {
  auto screen = open();
  screen->resize(800, 700);
  screen->show();
  screen->findChild<QToolButton*>(QStringLiteral("deviceCopyInfo"))->click();
  // Equal to the record's own text, with nothing after it, because the fixture left the back-end
  // record empty.
  EXPECT_EQ(QApplication::clipboard()->text(), workstation().toCopyableText());
  bool said = false;
  // The message is looked for among all widgets of the application, so the test does not depend on
  // which parent it has.
  for (QWidget* w : QApplication::allWidgets())
    if (auto* l = qobject_cast<QLabel*>(w); l && l->text() == QStringLiteral("Device info copied to clipboard"))
      said = true;
  EXPECT_TRUE(said);
}

TEST_F(DeviceHardwareScreen, RowMenuByRightClickOrMenuKeyCopiesTheValue) {
  auto screen = open();
  screen->resize(800, 700);
  screen->show();
  QWidget* row = screen->findChild<QWidget*>(QStringLiteral("rowChipset"));
  ASSERT_TRUE(row);
  // The mouse and the menu key reach the row as the same event with a different reason, and both
  // must open the same menu.
  for (const auto reason : {QContextMenuEvent::Mouse, QContextMenuEvent::Keyboard}) {
    SCOPED_TRACE(int(reason));
    // Emptied for each round, or the second would pass on the text copied by the first.
    QApplication::clipboard()->setText(QString());
    QStringList entries;
    // The menu keeps control inside sendEvent until it closes, so the timer that operates it has
    // to be set beforehand. It notes the entries, triggers the first and closes the menu, without
    // which sendEvent would not return. If no menu is open, entries stays empty and the comparison
    // below fails.
    QTimer::singleShot(50, [&entries]() {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return;
      for (QAction* a : menu->actions()) entries << a->text();
      menu->actions().first()->trigger();
      menu->close();
    });
    // The first point is in the row's own coordinates, the second the same spot on the screen.
    QContextMenuEvent event(reason, QPoint(5, 5), row->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(row, &event);
    EXPECT_EQ(entries, (QStringList{QStringLiteral("Copy"), QStringLiteral("Copy Device Info")}));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("ThinkStation P3"));
  }
}

TEST(DeviceHardwareSummaryCard, SubtitleAndTilesFollowTheRecord) {
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
  DeviceCapabilities named = DeviceCapabilities::fallback();
  named.gpuName = QStringLiteral("Intel UHD Graphics 770");
  DeviceCapabilities discrete = workstation();
  // 8192 MB of video memory read as 8.0 GB, divided by 1024, whereas the main memory on the next
  // tile is divided by 1000.
  discrete.vramMB = 8192;
  discrete.gpuCores = 0;
  discrete.isUnifiedMemory = false;
  DeviceCapabilities small = DeviceCapabilities::fallback();
  // Fewer cores than a local model needs, so the last tile says so although the memory would do.
  // With both class flags off the device counts as low-end.
  small.cpuCores = 2;
  small.isMidRangeDevice = false;
  // The second line of the GPU tile depends on the memory: shared memory is stated first, then
  // VRAM, and the GPU's name appears where there is neither. The workstation has a GPU name too,
  // but it gives way to Shared Memory. The subtitle leaves these details out.
  struct Case {
    const char* name;
    DeviceCapabilities record;
    QString subtitle;
    QStringList tiles;
  } cases[] = {
      {"fallback",
       DeviceCapabilities::fallback(),
       QStringLiteral("4 cores · 4.0 GB RAM · CPU · Mid-Range"),
       {QStringLiteral("4 cores"), QStringLiteral("4.0 GB"), QStringLiteral("CPU"), QStringLiteral("medium models")}},
      {"a named GPU without its own memory",
       named,
       QStringLiteral("4 cores · 4.0 GB RAM · CPU · Mid-Range"),
       {QStringLiteral("4 cores"), QStringLiteral("4.0 GB"), QStringLiteral("CPU\nIntel UHD Graphics 770"),
        QStringLiteral("medium models")}},
      {"unified memory",
       workstation(),
       QStringLiteral("20 cores · 65.5 GB RAM · Vulkan · High-End"),
       {QStringLiteral("20 cores (8P)"), QStringLiteral("65.5 GB (Unified)"),
        QStringLiteral("Vulkan (10 cores)\nShared Memory"), QStringLiteral("large models")}},
      {"video memory",
       discrete,
       QStringLiteral("20 cores · 65.5 GB RAM · Vulkan · High-End"),
       {QStringLiteral("20 cores (8P)"), QStringLiteral("65.5 GB"), QStringLiteral("Vulkan\n8.0 GB VRAM"),
        QStringLiteral("large models")}},
      {"too few cores",
       small,
       QStringLiteral("2 cores · 4.0 GB RAM · CPU · Low-End"),
       {QStringLiteral("2 cores"), QStringLiteral("4.0 GB"), QStringLiteral("CPU"), QStringLiteral("Not supported")}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(DeviceHardwareSummary::subtitleText(k.record), k.subtitle);
    EXPECT_EQ(DeviceHardwareSummary::tileValues(k.record), k.tiles);
  }
}

TEST(DeviceHardwareSummaryCard, ExpandsAndOpensThePageThatEscapeLeaves) {
  TempHome home;
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
  // The frame supplies the back button that is looked for below. The setting is static, so it has
  // to be in place before the root is set and is taken back at the end.
  Navigator::setPageFrame([](QWidget* page, std::function<void()> back, bool root) -> QWidget* {
    return new PageFrame(page, std::move(back), root);
  });
  Navigator navigator;
  auto* card = new DeviceHardwareSummary(DeviceCapabilities::fallback());
  navigator.setRoot(card);
  navigator.resize(700, 600);
  // Shown for real, because isVisible and the keyboard focus need a visible window.
  navigator.show();
  auto* details = card->findChild<QWidget*>(QStringLiteral("deviceSummaryDetails"));
  EXPECT_FALSE(details->isVisible());
  // Keyboard: the row takes the focus and Space expands it.
  auto* toggle = card->findChild<QToolButton*>(QStringLiteral("deviceSummaryToggle"));
  toggle->setFocus();
  QTest::keyClick(toggle, Qt::Key_Space);
  EXPECT_TRUE(card->isExpanded());
  EXPECT_TRUE(details->isVisible());
  card->findChild<QPushButton*>(QStringLiteral("deviceViewFullDetails"))->click();
  // Opening the page takes a turn of the event loop. ASSERT, since the next lines would otherwise
  // look for it in the card.
  ASSERT_TRUE(waitUntil([&] { return navigator.depth() == 2; }));
  auto* page = navigator.currentWidget()->findChild<ScreenDeviceHardware*>();
  ASSERT_TRUE(page);
  // Escape is tried on a loaded page, not on one whose detection is still running.
  ASSERT_TRUE(waitUntil([&] { return !page->isLoading(); }));
  EXPECT_TRUE(navigator.currentWidget()->findChild<QToolButton*>(QStringLiteral("pageBack")));
  QTest::keyClick(navigator.currentWidget(), Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return navigator.depth() == 1; }));
  // Otherwise navigators in later tests would go on wrapping their pages in this frame.
  Navigator::setPageFrame(nullptr);
}

TEST(DeviceHardwareSettings, TheSettingsSectionOpensThePage) {
  TempHome home;
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
  const auto sections = desktopSettingsSections();
  // The title is compared in the current language, so the language has to be set before the
  // sections are built.
  const auto found = std::find_if(sections.begin(), sections.end(), [](const SettingsSection& s) {
    return s.title == AppLocalizations::current().settingsTitleDeviceHardware();
  });
  // ASSERT and not EXPECT, as the end iterator must not be dereferenced.
  ASSERT_NE(found, sections.end());
  // The builder returns a page without a parent, and the unique_ptr deletes it.
  std::unique_ptr<QWidget> page(found->builder());
  EXPECT_TRUE(qobject_cast<ScreenDeviceHardware*>(page.get()));
}

// Pictures of the page (wide and narrow) and the expanded card for a person to look at.
TEST(DeviceHardwareLooks, ScreenshotsInLightDarkAndArabic) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  // Skips before anything shared is touched, so an ordinary run has nothing to restore.
  if (dir.isEmpty()) GTEST_SKIP() << "CORVELLE_SCREENSHOT_DIR not set";
  TempHome home;
  EngineBackendInfo::current() = {};
  EngineBackendInfo::current().registeredBackends = {QStringLiteral("CPU variant: x86 AVX2"), QStringLiteral("CPU")};
  EngineBackendInfo::current().backendLoadDir = QStringLiteral("/opt/corvelle/lib");
  EngineBackendInfo::current().perfSummary = QStringLiteral("n_threads=8 n_batch=512 flash_attn=auto");
  // A fixed time, so that pictures from two runs do not differ in it.
  EngineBackendInfo::current().backendCapturedAt = QDateTime(QDate(2026, 12, 19), QTime(22, 41, 7));
  struct Look {
    const char *name, *brightness, *locale;
  };
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    // The theme takes the brightness from the preferences, so the value is stored first and
    // applied after it.
    corvelle::platform::Preferences::instance().setString(QStringLiteral("brightness"),
                                                          QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    for (const auto& [suffix, width] : {std::pair{"wide", 960}, std::pair{"narrow", 520}}) {
      // A new page for each width and look, built after the theme and language are in force.
      ScreenDeviceHardware screen([] { return workstation(); });
      screen.resize(width, 1250);
      screen.show();
      ASSERT_TRUE(waitUntil([&] { return !screen.isLoading(); }));
      // The condition cannot come true, so this simply runs the event loop for its limit of 200
      // and lets the painting settle. The result is of no interest.
      waitUntil([] { return false; }, 200);
      screen.grab().save(dir + QStringLiteral("/device_hardware_%1_%2.png").arg(QLatin1String(look.name), suffix));
    }
    {
      // The card where it lives, on the local model settings, over this machine's record.
      LocalLLMConfigSettings settings;
      settings.resize(760, 900);
      settings.show();
      ASSERT_TRUE(waitUntil([&] { return !settings.isLoading(); }));
      settings.findChild<DeviceHardwareSummary*>()->setExpanded(true);
      waitUntil([] { return false; }, 200);
      settings.grab().save(dir + QStringLiteral("/local_llm_settings_%1.png").arg(QLatin1String(look.name)));
    }
    DeviceHardwareSummary card(workstation());
    card.setExpanded(true);
    // The height is asked for after the card has been expanded; before that the hint would be for
    // the closed card and cut the tiles off.
    card.resize(620, card.sizeHint().height());
    card.show();
    waitUntil([] { return false; }, 200);
    card.grab().save(dir + QStringLiteral("/device_summary_%1.png").arg(QLatin1String(look.name)));
  }
  // Puts back the light theme, English and an empty back-end record, all of them shared with tests
  // that run afterwards.
  corvelle::platform::Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  AppTheme::apply();
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
  EngineBackendInfo::current() = {};
}

}  // namespace
