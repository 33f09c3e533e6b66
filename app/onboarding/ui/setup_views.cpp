/*
 * Makes the small labels and strings that set-up screens are put together from: tiles, icon
 * circles, chips, wrapped text and arrowed button words. The widget makers hand back a new QLabel
 * owned by the given parent, with its look fixed at creation, so nothing here keeps state between
 * calls. The reading direction is asked from the application at each call, and text made before a
 * change of direction has to be made again. Enter handling is an event filter owned by its screen,
 * so it goes when the screen goes.
 */
#include "onboarding/ui/setup_views.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace corvelle::app::setup_views {

namespace {

// Sees the keys the focused control left unhandled on their way up to the screen.
class EnterPresses : public QObject {
 public:
  explicit EnterPresses(QWidget* screen) : QObject(screen), _screen(screen) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // The keypad's Enter carries KeypadModifier, so that bit is masked out; Shift+Return or
    // Ctrl+Enter leaves a bit set and passes on untouched.
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    // The focus may be in another window or on something that is no button; the key then travels
    // on as if no filter were installed.
    if (!button || !_screen->isAncestorOf(button) || !button->isEnabled() || !button->isVisible()) return false;
    button->click();
    return true;
  }

 private:
  QWidget* _screen;
};

}  // namespace

void pressButtonsOnEnter(QWidget* screen) { screen->installEventFilter(new EnterPresses(screen)); }

// `alpha` runs from 0 to 255, so 38 comes out as 38/255, about 15 %.
QString css(QRgb color, int alpha) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(qRed(color)).arg(qGreen(color)).arg(qBlue(color)).arg(alpha);
}

QLabel* logoTile(int size, QWidget* parent) {
  auto* tile = new QLabel(parent);
  tile->setObjectName(QStringLiteral("logoTile"));
  tile->setFixedSize(size, size);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(QStringLiteral("background:white;border-radius:%1px;").arg(size / 4));
  const QPixmap logo(QStringLiteral(":/assets/logo512.png"));
  if (!logo.isNull()) {
    // Scaled in device pixels and then marked with the ratio: a 64 pixel tile at ratio 2 gets a 96
    // pixel pixmap that shows as 48. A logo that fails to load leaves the tile plain white.
    const int inner = size * 3 / 4;
    const qreal dpr = tile->devicePixelRatioF();
    QPixmap scaled = logo.scaled(QSize(inner, inner) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(dpr);
    tile->setPixmap(scaled);
  }
  return tile;
}

QLabel* iconCircle(const QString& glyph, QRgb color, int size, QWidget* parent) {
  auto* icon = new QLabel(glyph, parent);
  icon->setObjectName(QStringLiteral("iconCircle"));
  icon->setFixedSize(size, size);
  icon->setAlignment(Qt::AlignCenter);
  // Half the side as radius turns the square into a circle: size 40 gives radius 20 and an 18
  // pixel glyph.
  icon->setStyleSheet(QStringLiteral("background:%1;border-radius:%2px;color:%3;font-size:%4px;")
                          .arg(css(color, 38))
                          .arg(size / 2)
                          .arg(css(color))
                          .arg(size * 9 / 20));
  return icon;
}

QLabel* badgeChip(const QString& text, QRgb color, QWidget* parent) {
  auto* chip = new QLabel(text, parent);
  chip->setObjectName(QStringLiteral("badgeChip"));
  chip->setTextFormat(Qt::PlainText);
  chip->setStyleSheet(
      QStringLiteral("background:%1;color:white;font-weight:700;font-size:11px;border-radius:6px;padding:2px 8px;")
          .arg(css(color)));
  chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return chip;
}

QLabel* textLabel(const QString& text, const char* textStyle, QWidget* parent, bool muted) {
  auto* label = new QLabel(inReadingOrder(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (textStyle) label->setProperty("textStyle", QString::fromLatin1(textStyle));
  if (muted) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QString inReadingOrder(const QString& text) {
  if (!QGuiApplication::isRightToLeft()) return text;
  // A right-to-left mark before each line: a line that starts with a product name would
  // otherwise be laid out left to right.
  QString out = QChar(0x200F) + text;
  out.replace(QLatin1Char('\n'), QStringLiteral("\n") + QChar(0x200F));
  return out;
}

QString withBackArrow(const QString& text) {
  return (QGuiApplication::isRightToLeft() ? QStringLiteral("→  ") : QStringLiteral("←  ")) + text;
}

QString withForwardArrow(const QString& text, bool done) {
  if (done) return text + QStringLiteral("  ✓");
  return text + (QGuiApplication::isRightToLeft() ? QStringLiteral("  ←") : QStringLiteral("  →"));
}

}  // namespace corvelle::app::setup_views
