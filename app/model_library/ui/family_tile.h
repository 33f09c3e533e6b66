#pragma once

#include <QColor>
#include <QWidget>

namespace corvelle::app {

// A rounded tile with a model family's mark on its colour, or a robot glyph when the
// family has no mark.
class FamilyTile : public QWidget {
 public:
  FamilyTile(const QString& family, int size, int markSize, QWidget* parent = nullptr);
  // The mark alone, drawn into a square image (white where the mark is single-colour).
  static QImage renderMark(const QString& family, int size);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString _family;
  int _markSize;
  QColor _background;
};

}  // namespace corvelle::app
