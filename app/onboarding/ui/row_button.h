#pragma once

#include <QLayout>
#include <QPushButton>

namespace corvelle::app {

// A button whose face is a layout of labels (an icon, a title over a line): it is as tall as
// its wrapped texts need, where a plain button keeps the height of one line of text.
class RowButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
  int heightForWidth(int width) const override {
    return layout() ? layout()->totalHeightForWidth(width) : QPushButton::heightForWidth(width);
  }
  QSize sizeHint() const override { return layout() ? layout()->totalSizeHint() : QPushButton::sizeHint(); }
  QSize minimumSizeHint() const override {
    return layout() ? layout()->totalMinimumSize() : QPushButton::minimumSizeHint();
  }
};

}  // namespace corvelle::app
