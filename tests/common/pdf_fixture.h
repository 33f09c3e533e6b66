#pragma once

// PDFs for the tests, written with Qt's own PDF writer: one entry a page, text or none;
// an image-only page is a filled picture with no text.

#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QString>
#include <QStringList>

namespace corvelle::test {

inline const QString kImageOnlyPage = QStringLiteral("<image>");

inline void writePdf(const QString& path, const QStringList& pages) {
  QPdfWriter writer(path);
  writer.setResolution(72);
  QPainter painter(&writer);
  for (qsizetype i = 0; i < pages.size(); ++i) {
    if (i > 0) writer.newPage();
    if (pages[i] == kImageOnlyPage) {
      QImage image(64, 64, QImage::Format_RGB32);
      image.fill(Qt::darkBlue);
      painter.drawImage(QRect(40, 40, 200, 200), image);
    } else if (!pages[i].isEmpty()) {
      painter.drawText(QRect(40, 40, 500, 700), Qt::TextWordWrap, pages[i]);
    } else {
      // An empty page still needs a mark to be emitted.
      painter.drawPoint(-10, -10);
    }
  }
  painter.end();
}

}  // namespace corvelle::test
