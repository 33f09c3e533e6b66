#include "knowledge/pdf_extractor.h"

#include "knowledge/knowledge_records.h"
#include "knowledge/pdf_module.h"
#include "platform/worker_thread.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <mutex>

namespace corvelle::app {

namespace {

std::mutex failureMutex;
std::function<bool(int)>& pageFailure() {
  static std::function<bool(int)> failing;
  return failing;
}

std::unique_ptr<PdfDocument> openDocument(const QByteArray& bytes) {
  QString error;
  const PdfOpenFunction open = pdf_module::shared(&error);
  if (!open) throw std::runtime_error(error.toStdString());
  std::unique_ptr<PdfDocument> document(open(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!document) throw std::runtime_error("The PDF could not be opened");
  return document;
}

// The text of one page; throws when the page cannot be read.
QString pageText(const PdfDocument& document, int index) {
  {
    std::lock_guard lock(failureMutex);
    if (pageFailure() && pageFailure()(index)) throw std::runtime_error("page unreadable");
  }
  QString text;
  if (!document.pageText(index, &text)) throw std::runtime_error("page unreadable");
  return text;
}

QString marker(int number) { return QStringLiteral("--- Page ") + QString::number(number) + QStringLiteral(" ---"); }

QByteArray readWhole(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw KnowledgeError(file.errorString());
  return file.readAll();
}

}  // namespace

void PDFExtractor::setPageFailureForTesting(std::function<bool(int)> failing) {
  std::lock_guard lock(failureMutex);
  pageFailure() = std::move(failing);
}

QString PDFExtractor::extractAllText(const QByteArray& bytes) {
  auto document = openDocument(bytes);
  const int pages = document->pageCount();
  QString text;
  for (int i = 0; i < pages; ++i) {
    const QString page = pageText(*document, i);
    if (page.isEmpty()) continue;
    text += page + QLatin1Char('\n');
    if (i < pages - 1) text += QLatin1Char('\n') + marker(i + 1) + QStringLiteral("\n\n");
  }
  return text.trimmed();
}

PDFExtractor::PagedText PDFExtractor::extractPaged(const QByteArray& bytes) {
  auto document = openDocument(bytes);
  PagedText out;
  out.pageCount = document->pageCount();
  QString text;
  for (int i = 0; i < out.pageCount; ++i) {
    QString page;
    try {
      page = pageText(*document, i).trimmed();
    } catch (const std::exception&) {
      text += marker(i + 1) + QStringLiteral("\n[Unable to extract text from this page]\n\n");
      continue;
    }
    if (page.isEmpty()) continue;
    text += marker(i + 1) + QLatin1Char('\n') + page + QStringLiteral("\n\n");
  }
  out.text = text.trimmed();
  return out;
}

QCoro::Task<QString> runPdfWork(std::function<QString()> work) {
  // One worker per extraction, ended when it is done.
  auto worker = std::make_unique<platform::WorkerThread>(QStringLiteral("pdf-text"));
  auto running = worker->run<QString>(std::move(work), QCoreApplication::instance());
  auto result = co_await std::move(running);
  worker.reset();
  if (!result.ok()) throw KnowledgeError(result.error);
  co_return *result.value;
}

QCoro::Task<QString> PDFExtractor::extractText(QString path) {
  if (!QFileInfo(path).isFile()) throw KnowledgeError(QStringLiteral("PDF file not found at: ") + path);
  QString text;
  try {
    const QByteArray bytes = readWhole(path);
    auto running = runPdfWork([bytes]() { return extractAllText(bytes); });
    text = co_await std::move(running);
  } catch (const std::exception& e) {
    const QString failure = QString::fromUtf8(e.what());
    if (failure.contains(QStringLiteral("Exception:"))) throw KnowledgeError(failure);
    throw KnowledgeError(QStringLiteral("Failed to extract text from PDF: ") + failure);
  }
  if (text.isEmpty())
    throw KnowledgeError(
        QStringLiteral("PDF appears to be empty or contains no extractable text. It may be image-based or encrypted."));
  co_return text;
}

}  // namespace corvelle::app
