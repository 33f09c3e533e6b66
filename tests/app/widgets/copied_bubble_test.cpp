#include "widgets/copied_bubble.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace corvelle::app;

// The bubble sits right over the button that copied (below it at the top of the window), stays
// inside the window at its edge, replaces the previous one and goes away by itself.
TEST(CopiedBubble, ShowsOverWhatWasCopiedInsideTheWindowOneAtATime) {
  QWidget window;
  window.resize(400, 300);
  auto* middle = new QPushButton(QStringLiteral("⧉"), &window);
  middle->setGeometry(180, 150, 30, 24);
  auto* top = new QPushButton(QStringLiteral("⧉"), &window);
  top->setGeometry(10, 2, 30, 24);
  auto* edge = new QPushButton(QStringLiteral("⧉"), &window);
  edge->setGeometry(368, 150, 30, 24);
  window.show();

  QLabel* first = showCopiedBubble(middle, QStringLiteral("Code copied to clipboard"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->text(), QStringLiteral("Code copied to clipboard"));
  EXPECT_LE(first->geometry().bottom(), middle->geometry().top());
  EXPECT_GE(first->geometry().bottom(), middle->geometry().top() - 8);
  EXPECT_LE(std::abs(first->geometry().center().x() - middle->geometry().center().x()), 1);

  QPointer<QLabel> replaced(first);
  QLabel* below = showCopiedBubble(top, QStringLiteral("Copied"));
  EXPECT_FALSE(replaced);
  EXPECT_EQ(window.findChildren<QLabel*>(QStringLiteral("copiedBubble")).size(), 1);
  EXPECT_GE(below->geometry().top(), top->geometry().bottom());
  EXPECT_LE(below->geometry().top(), top->geometry().bottom() + 8);
  EXPECT_GE(below->geometry().left(), 0);

  QLabel* atEdge = showCopiedBubble(edge, QStringLiteral("Python (openai SDK) copied"));
  EXPECT_LE(atEdge->geometry().right(), window.width() - 1);
  EXPECT_LE(atEdge->geometry().left(), edge->geometry().right());

  // At a point of the screen: a menu's place.
  QLabel* atPoint = showCopiedBubbleAt(middle, window.mapToGlobal(QPoint(100, 200)), QStringLiteral("Copied"));
  EXPECT_LE(atPoint->geometry().bottom(), 200);
  EXPECT_LE(std::abs(atPoint->geometry().center().x() - 100), 1);

  QSignalSpy gone(atPoint, &QObject::destroyed);
  EXPECT_TRUE(gone.wait(5000));
  EXPECT_EQ(showCopiedBubble(nullptr, QStringLiteral("Copied")), nullptr);
}
