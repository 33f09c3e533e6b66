#pragma once

#include "knowledge/pdf_extractor.h"

#include <QCoroTask>
#include <QString>

namespace corvelle::app {

// The text of a file attached to a message: text files as UTF-8, PDFs page by page with a
// header (or an explanation when they hold no text). Failures are KnowledgeError.
class DocumentReader {
 public:
  static QCoro::Task<QString> readDocument(QString path);
  static QCoro::Task<QString> readTextFile(QString path);
  // Setting `cancel` ends the reading at once (it then fails).
  static QCoro::Task<QString> readPdf(QString path, PdfCancel cancel = {});
};

}  // namespace corvelle::app
