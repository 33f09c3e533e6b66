// The tool confirmation dialog: its texts, its three answers and the stored always-allow.

#include "chat_turns/ui/tool_confirmation_dialog.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using app::ToolConfirmationDialog;

// The steps share one temporary home and its preferences, so their order matters: the stored
// always-allow for web_search has to come after the deny and allow answers, because from then on
// the dialog no longer opens for that tool.
TEST(ToolConfirmationDialogTest, TextsAnswersAndAlwaysAllow) {
  EXPECT_EQ(ToolConfirmationDialog::displayName("web_search"), "Web Search");
  EXPECT_EQ(ToolConfirmationDialog::displayName("calculator"), "Calculator");
  // Every underscore is replaced on its own, so two in a row leave two spaces, and the letter
  // after them is still capitalised.
  EXPECT_EQ(ToolConfirmationDialog::displayName("a__b"), "A  B");
  EXPECT_EQ(ToolConfirmationDialog::parametersText({{"city", "Paris"}}), "• city: Paris");
  EXPECT_EQ(ToolConfirmationDialog::parametersText({}), "");

  TempHome home;
  ToolConfirmationDialog dialog("web_search", {{"query", "weather in Paris"}, {"limit", 3}});
  dialog.resize(420, 260);
  dialog.show();
  EXPECT_EQ(dialog.findChild<QLabel*>("toolConfirmationName")->text(), "Web Search");
  // limit is listed before query although it was passed second.
  EXPECT_EQ(dialog.findChild<QLabel*>("toolConfirmationParameters")->text(), "• limit: 3\n• query: weather in Paris");
  const QString shot = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  // An image is written just when the environment variable names a directory; otherwise this step
  // does nothing.
  if (!shot.isEmpty()) dialog.grab().save(shot + "/tool_confirmation_dialog.png");
  ToolConfirmationDialog bare("calculator", {});
  EXPECT_EQ(bare.findChild<QLabel*>("toolConfirmationParameters"), nullptr);

  // Each button's answer, through the same entry the turns use.
  const auto answer = [](const char* button, const QString& tool) {
    // The timer is armed before ask starts, because ask does not finish until a button is pressed;
    // the click then comes from the event loop 50 ms later.
    QTimer::singleShot(50, [button]() {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        // The visibility check passes over bare, which was built but not shown.
        if (auto* d = qobject_cast<ToolConfirmationDialog*>(w); d && d->isVisible())
          d->findChild<QPushButton*>(button)->click();
      }
    });
    bool allowed = false;
    EXPECT_TRUE(
        runTask([&]() -> QCoro::Task<> { allowed = co_await ToolConfirmationDialog::ask(nullptr, tool, {}); }()));
    return allowed;
  };
  EXPECT_FALSE(answer("toolConfirmationDeny", "web_search"));
  EXPECT_TRUE(answer("toolConfirmationAllow", "web_search"));
  // A plain Allow covers one call and stores nothing, so the default comes back.
  EXPECT_FALSE(platform::Preferences::instance().getBool("tool_always_allow_web_search", false));
  EXPECT_TRUE(answer("toolConfirmationAlwaysAllow", "web_search"));
  EXPECT_TRUE(platform::Preferences::instance().getBool("tool_always_allow_web_search", false));
  // Allowed for good: no dialog opens (nothing would click it); another tool still asks.
  bool allowed = false;
  EXPECT_TRUE(
      runTask([&]() -> QCoro::Task<> { allowed = co_await ToolConfirmationDialog::ask(nullptr, "web_search", {}); }()));
  EXPECT_TRUE(allowed);
  EXPECT_FALSE(answer("toolConfirmationDeny", "calculator"));
}

}  // namespace
}  // namespace corvelle::test
