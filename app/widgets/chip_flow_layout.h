/*
 * Lays out chips left to right, or mirrored, and starts a new row when the next chip does not fit.
 * One routine does the arithmetic for both the height query and the real placement, so the two
 * cannot disagree. The layout owns its items until takeAt hands one to the caller.
 */
#pragma once

#include <QLayout>
#include <QList>
#include <QWidget>

#include <algorithm>

namespace corvelle::app {

// Chips in rows that wrap, with the same gap across and between rows; right to left in a
// right-to-left layout.
class ChipFlowLayout : public QLayout {
 public:
  ChipFlowLayout(QWidget* parent, int gap) : QLayout(parent), _gap(gap) { setContentsMargins(0, 0, 0, 0); }
  ~ChipFlowLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { _items.append(item); }
  int count() const override { return int(_items.size()); }
  // QList::value gives nullptr for an index out of range, which is how Qt's layout iteration finds
  // the end.
  QLayoutItem* itemAt(int index) const override { return _items.value(index); }
  QLayoutItem* takeAt(int index) override {
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // A dry run: the same row breaking as setGeometry, without moving an item.
  int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    place(rect, true);
  }
  // One row holding every chip; heightForWidth gives the wrapped height.
  QSize sizeHint() const override {
    QSize size;
    for (const QLayoutItem* item : _items) {
      const QSize hint = item->sizeHint();
      size.setWidth(size.width() + (size.width() > 0 ? _gap : 0) + hint.width());
      size.setHeight(std::max(size.height(), hint.height()));
    }
    return size;
  }
  // Large enough for the widest and the tallest chip, so the layout may shrink until each row
  // holds a single chip.
  QSize minimumSize() const override {
    QSize size;
    for (const QLayoutItem* item : _items) size = size.expandedTo(item->minimumSize());
    return size;
  }

 private:
  int place(const QRect& rect, bool apply) const {
    const bool rtl = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
    int x = 0;
    int y = 0;
    int rowHeight = 0;
    for (QLayoutItem* item : _items) {
      const QSize hint = item->sizeHint().boundedTo(QSize(rect.width(), QWIDGETSIZE_MAX));
      // The first chip of a row never wraps. With width 100, gap 8 and chips of 40, 40 and 30, the
      // second ends at 88 and stays, while the third would end at 126 and starts a new row.
      if (x > 0 && x + hint.width() > rect.width()) {
        x = 0;
        y += rowHeight + _gap;
        rowHeight = 0;
      }
      if (apply) {
        // QRect::right() is the last pixel inside, hence the + 1. In a rectangle from 0 with width
        // 100, a first chip 40 wide starts at 60.
        const int left = rtl ? rect.right() + 1 - x - hint.width() : rect.x() + x;
        item->setGeometry(QRect(QPoint(left, rect.y() + y), hint));
      }
      x += hint.width() + _gap;
      rowHeight = std::max(rowHeight, hint.height());
    }
    return y + rowHeight;
  }

  QList<QLayoutItem*> _items;
  int _gap;
};

}  // namespace corvelle::app
