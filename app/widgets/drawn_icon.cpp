#include "widgets/drawn_icon.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <array>
#include <memory>

namespace corvelle::app {

namespace {

// Drawn copies shared by the clones of one icon.
struct DrawnCopies {
  IconPainter paint;
  int size = 0;
  std::array<QPixmap, 2> byRatio;  // ratio 1 and ratio 2

  const QPixmap& at(qreal dpr) {
    const int slot = dpr > 1.0 ? 1 : 0;
    if (byRatio[slot].isNull() && paint) byRatio[slot] = paint(slot == 1 ? 2.0 : 1.0);
    return byRatio[slot];
  }
};

class DrawnIconEngine : public QIconEngine {
 public:
  explicit DrawnIconEngine(std::shared_ptr<DrawnCopies> copies) : _copies(std::move(copies)) {}

  QIconEngine* clone() const override { return new DrawnIconEngine(_copies); }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    // Never larger than drawn, like an icon made of pixmaps.
    const QSize own(_copies->size, _copies->size);
    return own.scaled(own.boundedTo(size), Qt::KeepAspectRatio);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
    QPixmap pixmap = _copies->at(scale);
    if (pixmap.isNull()) return pixmap;
    // `size` is in device pixels: a smaller request gets a scaled copy.
    const QSize wanted = pixmap.size().scaled(pixmap.size().boundedTo(size), Qt::KeepAspectRatio);
    if (wanted != pixmap.size()) {
      const qreal dpr = pixmap.devicePixelRatio();
      pixmap = pixmap.scaled(wanted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      pixmap.setDevicePixelRatio(dpr);
    }
    if (mode != QIcon::Normal && qApp) {
      QStyleOption option;
      option.palette = QGuiApplication::palette();
      if (const QPixmap generated = QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
          !generated.isNull())
        return generated;
    }
    return pixmap;
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    const QPixmap pixmap = scaledPixmap(rect.size() * dpr, mode, state, dpr);
    if (pixmap.isNull()) return;
    const QSize logical = (QSizeF(pixmap.size()) / pixmap.devicePixelRatio()).toSize();
    QRect target(QPoint(), logical);
    target.moveCenter(rect.center());
    painter->drawPixmap(target, pixmap);
  }

  QString key() const override { return QStringLiteral("drawn"); }

 private:
  std::shared_ptr<DrawnCopies> _copies;
};

}  // namespace

QIcon drawnIcon(IconPainter paint, int size) {
  auto copies = std::make_shared<DrawnCopies>();
  copies->paint = std::move(paint);
  copies->size = size;
  return QIcon(new DrawnIconEngine(std::move(copies)));
}

}  // namespace corvelle::app
