#include "widgets/drawn_icon.h"

#include <QApplication>
#include <QPainter>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

// A filled square inside a transparent border, at the ratio asked for.
QPixmap square(int size, qreal dpr) {
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.fillRect(QRectF(2, 2, size - 4, size - 4), QColor(200, 40, 40));
  return pixmap;
}

}  // namespace

TEST(DrawnIcon, DrawsOnlyWhatIsPaintedOncePerRatioAndKeepsThePixmapIconsLook) {
  QList<qreal> drawn;
  const auto painter = [&drawn](qreal dpr) {
    drawn << dpr;
    return square(20, dpr);
  };
  {
    // A button that is never shown never draws its icon.
    QToolButton hidden;
    hidden.setIcon(drawnIcon(painter, 20));
    hidden.setIconSize(QSize(20, 20));
    EXPECT_TRUE(drawn.isEmpty());
  }

  const QIcon icon = drawnIcon(painter, 20);
  const QIcon copy = icon;  // copies share what was drawn
  EXPECT_EQ(icon.pixmap(QSize(20, 20), 1.0).toImage(), square(20, 1.0).toImage());
  EXPECT_EQ(copy.pixmap(QSize(20, 20), 1.0).toImage(), square(20, 1.0).toImage());
  const QPixmap sharp = icon.pixmap(QSize(20, 20), 2.0);
  EXPECT_EQ(sharp.size(), QSize(40, 40));
  EXPECT_EQ(sharp.devicePixelRatio(), 2.0);
  EXPECT_EQ(sharp.toImage(), square(20, 2.0).toImage());
  EXPECT_EQ(drawn, (QList<qreal>{1.0, 2.0}));

  // Never larger than drawn; a smaller request gets a smaller copy.
  EXPECT_EQ(icon.actualSize(QSize(32, 32)), QSize(20, 20));
  EXPECT_EQ(icon.pixmap(QSize(32, 32), 1.0).size(), QSize(20, 20));
  EXPECT_EQ(icon.pixmap(QSize(16, 16), 1.0).size(), QSize(16, 16));
  // A disabled button's icon is the style's greyed copy, as with an icon made of pixmaps.
  EXPECT_NE(icon.pixmap(QSize(20, 20), 1.0, QIcon::Disabled).toImage(), square(20, 1.0).toImage());
  EXPECT_EQ(drawn.size(), 2);
}
