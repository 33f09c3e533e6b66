// The scheduled prompts sheet and its dialog over a real preferences file in a temporary home,
// on a clock the test sets; screenshots in light, dark and Arabic when CORVELLE_SCREENSHOT_DIR
// is set.
#include "schedules/ui/scheduled_prompts_sheet.h"

#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "schedules/scheduled_prompt_manager.h"
#include "shell/themes/app_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>

#include <gtest/gtest.h>

#include <memory>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using corvelle::platform::Preferences;

QDateTime at(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate); }

template <typename T>
T* shown(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == QLatin1String(name))
      if (auto* t = qobject_cast<T*>(w)) return t;
  return nullptr;
}

template <typename T>
T* waitShown(const char* name) {
  T* found = nullptr;
  waitUntil([&found, name]() { return (found = shown<T>(name)) != nullptr; }, 3000);
  return found;
}

class ScheduledPromptsSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _home = std::make_unique<TempHome>();
    ScheduledPromptManager::resetForTesting();
    Preferences::resetForTesting();
    resetSessionForTesting();
    session().sharedPrefs = &Preferences::instance();
    ScheduledPromptManager::setClockForTesting([this]() { return now; });
    Localization::instance().apply(QLocale(QStringLiteral("en_US")));
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    QApplication::processEvents();
    ScheduledPromptManager::resetForTesting();
    resetSessionForTesting();
    _home.reset();
  }

  QString add(const char* text, const char* time, std::optional<RecurrencePattern> pattern = std::nullopt) {
    const auto id = ScheduledPromptManager::schedulePrompt(QString::fromUtf8(text), at(time), std::nullopt,
                                                           pattern.has_value(), pattern);
    now = now.addMSecs(1);
    return id.value_or(QString());
  }

  QDateTime now = at("2026-03-02T14:20:00");

 private:
  std::unique_ptr<TempHome> _home;
};

TEST_F(ScheduledPromptsSheetTest, TheDialogProposesAnHourAheadAndStoresWhatItIsGiven) {
  ScheduledPromptsSheet sheet({});
  sheet.show();
  auto* dialog = sheet.openScheduleDialog(std::nullopt);
  EXPECT_EQ(dialog->dateField()->date(), QDate(2026, 3, 2));
  EXPECT_EQ(dialog->timeField()->time(), QTime(15, 20));
  EXPECT_FALSE(dialog->submitButton()->isEnabled());
  dialog->promptField()->setPlainText(QStringLiteral("   "));
  EXPECT_FALSE(dialog->submitButton()->isEnabled());
  dialog->promptField()->setPlainText(QStringLiteral(" Plan the week ahead for me please "));
  EXPECT_TRUE(dialog->submitButton()->isEnabled());
  // Recurring on picks daily; the chosen chip deselected leaves no pattern.
  dialog->recurringSwitch()->setChecked(true);
  EXPECT_TRUE(dialog->patternChip(RecurrencePattern::Daily)->isChecked());
  dialog->patternChip(RecurrencePattern::Monthly)->click();
  EXPECT_EQ(dialog->result().recurrencePattern, RecurrencePattern::Monthly);
  dialog->patternChip(RecurrencePattern::Monthly)->click();
  EXPECT_FALSE(dialog->result().recurrencePattern);
  dialog->submitButton()->click();
  auto pending = ScheduledPromptManager::pendingPrompts();
  ASSERT_EQ(pending.size(), 1);
  EXPECT_EQ(pending[0].prompt, QStringLiteral("Plan the week ahead for me please"));
  EXPECT_EQ(pending[0].title, QStringLiteral("Plan the week ahead for"));  // generated
  EXPECT_EQ(pending[0].scheduledTime, at("2026-03-02T15:20:00"));
  EXPECT_TRUE(pending[0].recurring);
  EXPECT_FALSE(pending[0].recurrencePattern);
  EXPECT_EQ(sheet.findChildren<QWidget*>(QStringLiteral("scheduledPromptCard_") + pending[0].id).size(), 1);

  // Today at a time already gone: nothing stored.
  dialog = sheet.openScheduleDialog(std::nullopt);
  dialog->promptField()->setPlainText(QStringLiteral("Too late"));
  dialog->timeField()->setTime(QTime(9, 0));
  dialog->submitButton()->click();
  EXPECT_EQ(ScheduledPromptManager::allPrompts().size(), 1);

  // Editing: an emptied title keeps the old one; recurring off keeps the old pattern stored.
  const QString id = add("Morning news", "2026-03-03T08:00:00", RecurrencePattern::Weekly);
  sheet.rebuild();
  const auto edited = ScheduledPromptManager::allPrompts().last();
  dialog = sheet.openScheduleDialog(edited);
  EXPECT_EQ(dialog->promptField()->toPlainText(), QStringLiteral("Morning news"));
  EXPECT_EQ(dialog->timeField()->time(), QTime(8, 0));
  EXPECT_EQ(dialog->submitButton()->text(), QStringLiteral("Update"));
  dialog->titleField()->clear();
  dialog->recurringSwitch()->setChecked(false);
  dialog->timeField()->setTime(QTime(9, 30));
  dialog->submitButton()->click();
  const auto after = ScheduledPromptManager::allPrompts().last();
  EXPECT_EQ(after.id, id);
  EXPECT_EQ(after.title, QStringLiteral("Morning news"));
  EXPECT_EQ(after.scheduledTime, at("2026-03-03T09:30:00"));
  EXPECT_FALSE(after.recurring);
  EXPECT_EQ(after.recurrencePattern, RecurrencePattern::Weekly);

  // Cancel and Escape give no result.
  dialog = sheet.openScheduleDialog(std::nullopt);
  dialog->promptField()->setPlainText(QStringLiteral("Never"));
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_EQ(ScheduledPromptManager::allPrompts().size(), 2);
}

TEST_F(ScheduledPromptsSheetTest, CardsSendEditAndDeleteOnlyAfterTheQuestion) {
  QStringList sent;
  {
    ScheduledPromptsSheet empty({});
    EXPECT_NE(empty.findChild<QLabel*>(QStringLiteral("scheduledPromptsEmpty")), nullptr);
  }
  const QString first = add("Water the plants", "2026-03-02T18:00:00", RecurrencePattern::Daily);
  const QString second = add("Call mum", "2026-03-09T18:00:00");
  auto* sheet = new ScheduledPromptsSheet([&sent](const QString& text) { sent << text; });
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->resize(480, 600);
  sheet->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  auto* badge = sheet->findChild<QLabel*>(QStringLiteral("scheduledPromptsUpcomingBadge"));
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->text(), QStringLiteral("2"));
  auto card = [&sheet](const QString& id) {
    return sheet->findChild<QWidget*>(QStringLiteral("scheduledPromptCard_") + id);
  };
  EXPECT_EQ(card(first)->findChild<QLabel*>(QStringLiteral("scheduledPromptCardDetail"))->text(),
            QStringLiteral("Mar 2 · Daily"));
  EXPECT_EQ(card(first)->findChild<QLabel*>(QStringLiteral("scheduledPromptCardUntil"))->text(),
            QStringLiteral("3 hours"));
  EXPECT_EQ(card(second)->findChild<QLabel*>(QStringLiteral("scheduledPromptCardUntil"))->text(),
            QStringLiteral("1 weeks"));

  // The menu key opens the row's menu; Delete asks, and Cancel keeps the prompt.
  card(second)->setFocus();
  QTest::keyClick(card(second), Qt::Key_Menu);
  auto* menu = waitShown<QMenu>("scheduledPromptMenu");
  ASSERT_NE(menu, nullptr);
  menu->findChild<QAction*>(QStringLiteral("scheduledPromptDelete"))->trigger();
  menu->close();
  auto* question = waitShown<QDialog>("scheduledPromptDeleteQuestion");
  ASSERT_NE(question, nullptr);
  question->findChild<QAbstractButton*>(QStringLiteral("scheduledPromptDeleteCancel"))->click();
  QApplication::processEvents();
  EXPECT_EQ(ScheduledPromptManager::pendingPrompts().size(), 2);

  // Right-click, Delete, confirm: gone from the store and the sheet.
  QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(20, 20));
  QApplication::sendEvent(card(second), &rightClick);
  menu = waitShown<QMenu>("scheduledPromptMenu");
  ASSERT_NE(menu, nullptr);
  menu->findChild<QAction*>(QStringLiteral("scheduledPromptDelete"))->trigger();
  menu->close();
  question = waitShown<QDialog>("scheduledPromptDeleteQuestion");
  ASSERT_NE(question, nullptr);
  question->findChild<QAbstractButton*>(QStringLiteral("scheduledPromptDeleteConfirm"))->click();
  EXPECT_TRUE(waitUntil([]() { return ScheduledPromptManager::pendingPrompts().size() == 1; }, 3000));
  EXPECT_TRUE(waitUntil([&]() { return card(second) == nullptr; }, 3000));

  // A click sends the text at once and closes; the prompt stays upcoming.
  QPointer<ScheduledPromptsSheet> guard(sheet);
  QTest::mouseClick(card(first), Qt::LeftButton);
  EXPECT_EQ(sent, QStringList({QStringLiteral("Water the plants")}));
  EXPECT_TRUE(waitUntil([&guard]() { return guard.isNull(); }, 3000));
  EXPECT_EQ(ScheduledPromptManager::pendingPrompts().size(), 1);
  EXPECT_TRUE(ScheduledPromptManager::completedPrompts().isEmpty());
}

TEST_F(ScheduledPromptsSheetTest, TenCompletedAreListedAndMoreOfferClearingAfterAQuestion) {
  for (int n : {10, 12}) {
    ScheduledPromptManager::resetForTesting();
    ScheduledPromptManager::setClockForTesting([this]() { return now; });
    now = at("2026-03-02T08:00:00");
    for (int i = 0; i < n; ++i) {
      const auto id = ScheduledPromptManager::schedulePrompt(QStringLiteral("Done %1").arg(i), now.addSecs(60 + i * 60),
                                                             std::nullopt);
      ASSERT_TRUE(id);
      ScheduledPromptManager::markCompleted(*id);
      now = now.addMSecs(1);
    }
    ScheduledPromptsSheet sheet({});
    sheet.show();
    EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("scheduledPromptsCompletedBadge"))->text(), QString::number(n));
    int cards = 0;
    for (auto* w : sheet.findChildren<QWidget*>())
      if (w->objectName().startsWith(QStringLiteral("scheduledPromptCard_"))) ++cards;
    EXPECT_EQ(cards, 10);
    auto* clear = sheet.findChild<QPushButton*>(QStringLiteral("scheduledPromptsClear"));
    EXPECT_EQ(clear != nullptr, n > 10);
    if (!clear) continue;
    clear->click();
    auto* question = waitShown<QDialog>("scheduledPromptsClearQuestion");
    ASSERT_NE(question, nullptr);
    question->findChild<QAbstractButton*>(QStringLiteral("scheduledPromptsClearConfirm"))->click();
    EXPECT_TRUE(waitUntil([]() { return ScheduledPromptManager::completedPrompts().isEmpty(); }, 3000));
    EXPECT_TRUE(
        waitUntil([&sheet]() { return sheet.findChild<QLabel*>(QStringLiteral("scheduledPromptsEmpty")); }, 3000));
  }
}

TEST_F(ScheduledPromptsSheetTest, Screenshots) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "CORVELLE_SCREENSHOT_DIR is not set";
  add("Summarise the news of the day", "2026-03-02T18:00:00", RecurrencePattern::Daily);
  add("Weekly review of my open tasks and the notes I took", "2026-03-09T09:00:00", RecurrencePattern::Biweekly);
  add("Call the dentist", "2026-03-02T14:50:00");
  const auto done = add("Morning plan", "2026-03-02T14:30:00");
  ScheduledPromptManager::markCompleted(done);
  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    ScheduledPromptsSheet sheet({});
    sheet.resize(480, 520);
    sheet.show();
    waitUntil([] { return false; }, 200);
    sheet.grab().save(dir + QStringLiteral("/scheduled_prompts_sheet_") + QLatin1String(look.name) +
                      QStringLiteral(".png"));
    auto* dialog = sheet.openScheduleDialog(ScheduledPromptManager::pendingPrompts().first());
    dialog->recurringSwitch()->setChecked(true);
    waitUntil([] { return false; }, 200);
    dialog->grab().save(dir + QStringLiteral("/schedule_prompt_dialog_") + QLatin1String(look.name) +
                        QStringLiteral(".png"));
    dialog->reject();
  }
  Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  AppTheme::apply();
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
}

}  // namespace
}  // namespace corvelle::test
