#include "widgets/focus_ring.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace corvelle::app;

TEST(FocusRing, FollowsTheKeyboardFocusAroundStyledWidgetsAndHidesOnAClick) {
  installFocusRing();
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* field = new QLineEdit(&window);
  auto* button = new QPushButton(QStringLiteral("Go"), &window);
  // A style sheet of its own hides the style's focus frame; the ring does not depend on it.
  button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  button->setFocusPolicy(Qt::StrongFocus);
  column->addWidget(field);
  column->addWidget(button);
  window.resize(300, 120);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  field->setFocus(Qt::TabFocusReason);
  for (QWidget* expected : {static_cast<QWidget*>(button), static_cast<QWidget*>(field)}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), expected);
    QWidget* ring = shownFocusRing();
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->parentWidget(), &window);
    EXPECT_TRUE(ring->geometry().contains(expected->geometry()));
  }
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(QApplication::focusWidget(), button);
  EXPECT_EQ(shownFocusRing(), nullptr);
}
