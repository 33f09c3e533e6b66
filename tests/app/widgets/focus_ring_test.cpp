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

// A parent that moves takes the ring along with the widget it surrounds; a deleted widget leaves
// no ring behind.
TEST(FocusRing, FollowsAWidgetWhoseParentMovesAndGoesWithIt) {
  installFocusRing();
  QWidget window;
  window.resize(400, 200);
  auto* panel = new QWidget(&window);
  panel->setGeometry(0, 0, 200, 200);
  auto* first = new QLineEdit(panel);
  first->setGeometry(10, 10, 150, 30);
  auto* second = new QLineEdit(panel);
  second->setGeometry(10, 60, 150, 30);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  first->setFocus(Qt::TabFocusReason);
  QTest::keyClick(first, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), second);
  ASSERT_NE(shownFocusRing(), nullptr);
  panel->move(200, 0);  // as a mirrored layout puts the sidebar on the other side
  QWidget* ring = shownFocusRing();
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(ring->geometry().contains(QRect(second->mapTo(&window, QPoint(0, 0)), second->size())))
      << ring->geometry().x();
  // Deleted (a screen rebuilt), the widget takes the ring with it.
  delete second;
  EXPECT_EQ(shownFocusRing(), nullptr);
}
