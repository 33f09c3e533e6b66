#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace corvelle::app {

// Set to stop an extraction: its reader process is ended at once.
using PdfCancel = std::shared_ptr<std::atomic<bool>>;

// What one PDF may take: the reader process is ended past the time or memory, and refuses a
// text past the cap, so a PDF built to run for minutes or take gigabytes is refused.
struct PdfBudget {
  qint64 timeMs = 30'000;
  qint64 memoryBytes = qint64(768) << 20;
  qint64 inputBytes = qint64(256) << 20;
  qint64 textChars = 16'000'000;  // UTF-16 units
};

// The text of a PDF, page by page through poppler, in a reader process started for one
// extraction from a worker thread.
class PDFExtractor {
 public:
  // For indexing and tools; throws KnowledgeError ("PDF file not found at: …", the
  // no-extractable-text failure, "Failed to extract text from PDF: …").
  static QCoro::Task<QString> extractText(QString path, PdfCancel cancel = {});
  // Runs on the worker: page texts with the marker of each page after it.
  static QString extractAllText(const QByteArray& bytes, const PdfCancel& cancel = {});

  // The page count and text for an attachment, with "--- Page n ---" before each page.
  struct PagedText {
    int pageCount = 0;
    QString text;
  };
  static PagedText extractPaged(const QByteArray& bytes, const PdfCancel& cancel = {});

  static PdfBudget budget();
  // Tests: a smaller budget; none restores the default.
  static void setBudgetForTesting(std::optional<PdfBudget> budget);

  // Tests: a page whose index this answers true for fails to extract.
  static void setPageFailureForTesting(std::function<bool(int)> failing);
};

// Runs `work` on a short-lived worker thread and hands back its result or failure text; a
// budget the reader went past becomes its own message.
QCoro::Task<QString> runPdfWork(std::function<QString()> work);

}  // namespace corvelle::app
