#include "startup/app_quit.h"

#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::TempHome;

// Its own program: the quit is installed once per process and changes how the app ends.
// Ctrl+Q typed into a sheet (a field in it has the focus) ends the app as it does anywhere else.
TEST(AppQuit, CtrlQInAnOpenSheetClosesTheMainWindow) {
  TempHome home;
  resetSessionForTesting();
  QWidget window;
  window.resize(900, 700);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  AppQuit::install(&window);
  auto shown = showDesktopSheetOrDialog(&window, [](QDialog*) -> QWidget* { return new QLineEdit(); });
  QLineEdit* field = nullptr;
  ASSERT_TRUE(corvelle::test::waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) field = d->findChild<QLineEdit*>();
    return field != nullptr;
  }));
  field->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(field->window()));
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
  QApplication::processEvents();
  EXPECT_FALSE(window.isVisible()) << "Ctrl+Q in a sheet left the main window open";
}
