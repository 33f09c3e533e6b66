#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>

namespace corvelle::app {

// The text of a PDF, page by page through poppler, in a worker started for one extraction.
class PDFExtractor {
 public:
  // For indexing and tools; throws KnowledgeError ("PDF file not found at: …", the
  // no-extractable-text failure, "Failed to extract text from PDF: …").
  static QCoro::Task<QString> extractText(QString path);
  // Runs on the worker: page texts with the marker of each page after it.
  static QString extractAllText(const QByteArray& bytes);

  // The page count and text for an attachment, with "--- Page n ---" before each page.
  struct PagedText {
    int pageCount = 0;
    QString text;
  };
  static PagedText extractPaged(const QByteArray& bytes);

  // Tests: a page whose index this answers true for fails to extract.
  static void setPageFailureForTesting(std::function<bool(int)> failing);
};

// Runs `work` on a short-lived worker thread and hands back its result or failure text.
QCoro::Task<QString> runPdfWork(std::function<QString()> work);

}  // namespace corvelle::app
