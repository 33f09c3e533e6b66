// The progress strip of a persona tool turn: its line, Stop, the muted look while stopping,
// and no space at all between turns. Screenshots in light, dark and Arabic on request.

#include "tool_turns/ui/orvik_progress_bar.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <tuple>

namespace corvelle::test {
namespace {

using namespace corvelle::app;

// Pins the text of a tool turn's progress line and the behaviour of the strip that shows it. The
// strip is driven only through the shared orvikProgress() value: a test sets a turn, lets events
// run, then reads the label and button inside the widget. That value outlives a single test, so
// the tests that set it also clear it. progressAt builds a running turn that began secondsAgo
// before now, and the line's elapsed time is exact only if lineFor gets the same now.
OrvikTurnProgress progressAt(const QString& status, int step, qint64 secondsAgo, const QDateTime& now) {
  return OrvikTurnProgress{status, step, now.addSecs(-secondsAgo), false};
}

TEST(OrvikProgressBar, LineShowsStepFromTwoAndElapsedTime) {
  const QDateTime now = QDateTime::currentDateTime();
  struct Case {
    OrvikTurnProgress progress;
    const char* line;
  };
  for (const Case& c : {
           // Step 1 is not shown. 75 seconds split into 60 + 15 and read "1m 15s"; 125 are 2 × 60
           // + 5 and read "2m 05s", with the seconds padded to two digits. In the last case
           // stopping replaces the whole line, although step 2 would otherwise be shown.
           Case{progressAt("Thinking…", 1, 42, now), "Thinking…  42s"},
           // A tool name keeps its own direction inside a right-to-left line.
           Case{progressAt("Using web_search…", 3, 75, now), "Using \u2068web_search\u2069…  step 3 · 1m 15s"},
           Case{progressAt("Wrapping up…", 6, 125, now), "Wrapping up…  step 6 · 2m 05s"},
           Case{progressAt("Thinking…", 2, 0, now).copyWith(std::nullopt, std::nullopt, true), "Stopping…"},
       })
    EXPECT_EQ(OrvikProgressBar::lineFor(c.progress, now), QString::fromUtf8(c.line));
  const OrvikTurnProgress base = progressAt("a", 1, 10, now);
  // Arguments left out or given as nullopt keep the old value, so the start time survives a change
  // of status and step.
  const OrvikTurnProgress moved = base.copyWith(QString("b"), 4);
  EXPECT_EQ(moved.status, "b");
  EXPECT_EQ(moved.step, 4);
  EXPECT_EQ(moved.startedAt, base.startedAt);
  EXPECT_FALSE(moved.stopping);
}

TEST(OrvikProgressBar, TakesNoSpaceBetweenTurnsAndStopsOnce) {
  TempHome home;
  orvikProgress().set(std::nullopt);
  QWidget column;
  auto* layout = new QVBoxLayout(&column);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* strip = new OrvikProgressBar(&column);
  int stops = 0;
  // The callback has to mark the shared turn as stopping itself, since the strip takes its muted
  // look from that value. It dereferences the value, so a turn must be set when it runs.
  strip->setOnStop([&] {
    ++stops;
    orvikProgress().set(orvikProgress().value()->copyWith(std::nullopt, std::nullopt, true));
  });
  layout->addWidget(strip);
  layout->addStretch();
  column.resize(480, 200);
  column.show();
  QCoreApplication::processEvents();
  EXPECT_FALSE(strip->isVisible());
  // The margins are zero and the stretch asks for no height, so anything above 0 would come from
  // the strip.
  EXPECT_EQ(column.sizeHint().height(), 0);

  orvikProgress().set(OrvikTurnProgress{"Thinking…", 2, QDateTime::currentDateTime(), false});
  QCoreApplication::processEvents();
  EXPECT_TRUE(strip->isVisible());
  auto* line = strip->findChild<QLabel*>("orvikProgressStatus");
  auto* stop = strip->findChild<QToolButton*>("orvikProgressStop");
  ASSERT_TRUE(line && stop);
  // The real clock is running here, so the check ends just before the elapsed time.
  EXPECT_TRUE(line->text().startsWith("Thinking…  step 2 · ")) << line->text().toStdString();
  EXPECT_EQ(stop->text(), "Stop");
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_GT(strip->height(), 0);
  EXPECT_LT(strip->height(), 60);

  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // sendEvent delivers at once and straight to the strip, so neither keyboard focus nor another
  // round of events is needed before the checks.
  QCoreApplication::sendEvent(strip, &escape);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(line->text(), "Stopping…");
  EXPECT_FALSE(stop->isEnabled());
  // A disabled button ignores click(), but the second Escape still reaches the strip, which has to
  // drop it itself for the count to stay at 1.
  stop->click();
  QCoreApplication::sendEvent(strip, &escape);
  EXPECT_EQ(stops, 1);

  // A status too long for the line is cut with an ellipsis, the whole in its tooltip.
  orvikProgress().set(OrvikTurnProgress{QString(300, QLatin1Char('w')), 1, QDateTime::currentDateTime(), false});
  QCoreApplication::processEvents();
  EXPECT_TRUE(line->text().endsWith(QChar(0x2026)));
  EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->width());
  EXPECT_TRUE(line->toolTip().startsWith(QString(300, QLatin1Char('w'))));

  orvikProgress().set(std::nullopt);
  QCoreApplication::processEvents();
  EXPECT_FALSE(strip->isVisible());
}

TEST(OrvikProgressBar, Screenshots) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "CORVELLE_SCREENSHOT_DIR not set";
  TempHome home;
  // Declared after home and so destroyed before it: the preference is removed while the temporary
  // home still exists, even if the test leaves early.
  struct Restore {
    ~Restore() {
      platform::Preferences::instance().remove(QStringLiteral("brightness"));
      AppTheme::apply();
      Localization::instance().apply(QLocale(QStringLiteral("en")));
      orvikProgress().set(std::nullopt);
    }
  } restore;
  for (const auto& [name, dark, locale] :
       {std::tuple{"light", false, "en"}, std::tuple{"dark", true, "en"}, std::tuple{"arabic", false, "ar"}}) {
    platform::Preferences::instance().setString(QStringLiteral("brightness"),
                                                dark ? QStringLiteral("dark") : QStringLiteral("light"));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(locale)));
    for (const bool stopping : {false, true}) {
      QWidget column;
      column.setLayoutDirection(QString::fromLatin1(locale) == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
      column.setAutoFillBackground(true);
      auto* layout = new QVBoxLayout(&column);
      layout->setContentsMargins(0, 0, 0, 0);
      auto* strip = new OrvikProgressBar(&column);
      layout->addWidget(strip);
      // Set before the size hint is read, because a strip without a turn asks for no height and
      // the picture would have none.
      orvikProgress().set(OrvikTurnProgress{QStringLiteral("Using web_search…"), 3,
                                            QDateTime::currentDateTime().addSecs(-75), stopping});
      column.resize(560, column.sizeHint().height());
      column.show();
      QTest::qWait(200);
      column.grab().save(dir + QStringLiteral("/orvik_progress_%1%2.png")
                                   .arg(QString::fromLatin1(name), stopping ? QStringLiteral("_stopping") : QString()));
    }
  }
}

}  // namespace
}  // namespace corvelle::test
