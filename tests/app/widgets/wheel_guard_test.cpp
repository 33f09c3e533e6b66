/*
 * Sends wheel events to a slider, a spin box and a combo box inside a scroll area and watches both
 * the control's value and the page's scroll bar. Exactly one of the two may move: the page while
 * the control lacks focus, the control once it has it. A slider outside any scroll area shows the
 * exception.
 */
#include "widgets/wheel_guard.h"

#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

// One notch of the wheel, down, over the middle of `target`.
void turnWheel(QWidget* target) {
  // The position is in the target's own coordinates, and an angle delta of -120 is one standard
  // notch towards the user. sendEvent delivers at once, so callers can read the result on the next
  // line.
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &wheel);
}

}  // namespace

TEST(WheelGuard, OverAnUnfocusedControlTheWheelScrollsThePageAndOnlyAFocusedControlChanges) {
  installWheelGuard();
  QScrollArea page;
  page.resize(400, 300);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  auto* slider = new QSlider(Qt::Horizontal);
  slider->setRange(0, 100);
  slider->setValue(50);
  auto* spin = new QSpinBox;
  spin->setRange(0, 100);
  spin->setValue(50);
  auto* combo = new QComboBox;
  combo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
  combo->setCurrentIndex(1);
  column->addWidget(slider);
  column->addWidget(spin);
  column->addWidget(combo);
  // Makes the content far taller than the 300 pixel page; without it the scroll bar would have no
  // range to move in.
  column->addSpacing(2000);
  page.setWidget(content);
  page.setWidgetResizable(true);
  page.show();
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));

  struct Case {
    QWidget* control;
    std::function<int()> value;
  };
  const std::vector<Case> cases = {
      {slider, [slider]() { return slider->value(); }},
      {spin, [spin]() { return spin->value(); }},
      {combo, [combo]() { return combo->currentIndex(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control->metaObject()->className());
    // A wheel turn never gives these controls the focus.
    EXPECT_EQ(c.control->focusPolicy() & Qt::WheelFocus, Qt::StrongFocus);
    // Takes the focus away from the control that the previous round left focused.
    page.setFocus();
    const int before = c.value();
    const int scrolled = page.verticalScrollBar()->value();
    turnWheel(c.control);
    EXPECT_EQ(c.value(), before);
    EXPECT_GT(page.verticalScrollBar()->value(), scrolled);

    c.control->setFocus();
    ASSERT_TRUE(c.control->hasFocus());
    // Read again because the first turn has already scrolled the page.
    const int pageAt = page.verticalScrollBar()->value();
    turnWheel(c.control);
    EXPECT_NE(c.value(), before);
    EXPECT_EQ(page.verticalScrollBar()->value(), pageAt);
  }

  // Outside a scrolling page the wheel stays the control's own.
  QSlider alone(Qt::Horizontal);
  alone.setRange(0, 100);
  alone.setValue(50);
  alone.show();
  EXPECT_FALSE(wheelGoesToPage(&alone));
  turnWheel(&alone);
  EXPECT_NE(alone.value(), 50);
}
