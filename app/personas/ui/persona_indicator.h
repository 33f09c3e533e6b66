#pragma once

#include <QAbstractButton>

#include <functional>

class QLabel;

namespace corvelle::app {

// The active persona's emoji (its name's first letter when no installed font has the emoji) and
// an expand arrow in a small rounded chip, its name as the tooltip; a tap runs onTap. refresh()
// shows the persona active now.
class PersonaIndicator : public QAbstractButton {
  Q_OBJECT
 public:
  explicit PersonaIndicator(QWidget* parent = nullptr);
  std::function<void()> onTap;
  void refresh();
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QLabel* _emoji;
  QLabel* _arrow;
  QFont _emojiFont;
  QString _drawnEmoji;  // the emoji last checked, and whether a font has it
  bool _emojiDrawable = true;
  QString _arrowKey;  // the colour and ratio the arrow was drawn in
};

// A down-pointing chevron of `size` pixels in `color`, for arrows of this area.
QPixmap personaChevron(const QColor& color, int size, qreal dpr);

}  // namespace corvelle::app
