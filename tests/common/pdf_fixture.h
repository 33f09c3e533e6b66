#pragma once

// PDFs for the tests, written with Qt's own PDF writer: one entry a page, text or none;
// an image-only page is a filled picture with no text.

#include <QByteArray>
#include <QImage>
#include <QList>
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

// One page whose content stream places `glyphs` single letters one by one: a few dozen
// kilobytes on disk that take the reader a long time and much memory to lay out.
inline QByteArray slowPdf(int glyphs) {
  QByteArray content = "BT /F1 1 Tf ";
  content.reserve(glyphs * 12 + 64);
  for (int i = 0; i < glyphs; ++i) content += "0.01 0 Td (a) Tj ";
  content += "ET";
  const QByteArray packed = qCompress(content, 9).mid(4);  // the zlib stream without Qt's length
  QByteArray pdf = "%PDF-1.4\n";
  QList<qsizetype> offsets;
  const auto object = [&](const QByteArray& body) {
    offsets.append(pdf.size());
    pdf += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>");
  object("<< /Length " + QByteArray::number(packed.size()) + " /Filter /FlateDecode >>\nstream\n" + packed +
         "\nendstream");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const qsizetype xref = pdf.size();
  pdf += "xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (const qsizetype o : offsets) pdf += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
  pdf += "trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         QByteArray::number(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace corvelle::test
