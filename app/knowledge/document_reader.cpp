#include "knowledge/document_reader.h"

#include "knowledge/knowledge_records.h"
#include "knowledge/pdf_extractor.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace corvelle::app {

namespace {

QString sizeText(qint64 bytes) { return QString::number(double(bytes) / 1024.0, 'f', 2); }

}  // namespace

QCoro::Task<QString> DocumentReader::readDocument(QString path) {
  const QString extension = path.section(QLatin1Char('.'), -1).toLower();
  static const QStringList textTypes{QStringLiteral("txt"),  QStringLiteral("md"),  QStringLiteral("markdown"),
                                     QStringLiteral("json"), QStringLiteral("xml"), QStringLiteral("csv"),
                                     QStringLiteral("log")};
  if (extension == QLatin1String("pdf")) {
    auto reading = readPdf(path);
    co_return co_await std::move(reading);
  }
  if (textTypes.contains(extension)) {
    auto reading = readTextFile(path);
    co_return co_await std::move(reading);
  }
  QString text;
  bool failed = false;
  try {
    auto reading = readTextFile(path);
    text = co_await std::move(reading);
  } catch (const KnowledgeError&) {
    failed = true;
  }
  if (failed) throw KnowledgeError(QStringLiteral("Unsupported file type: ") + extension);
  co_return text;
}

QCoro::Task<QString> DocumentReader::readTextFile(QString path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw KnowledgeError(QStringLiteral("Failed to read text file: ") + file.errorString());
  const QByteArray bytes = file.readAll();
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(bytes);
  if (decoder.hasError()) throw KnowledgeError(QStringLiteral("Failed to read text file: the file is not valid UTF-8"));
  co_return text;
}

QCoro::Task<QString> DocumentReader::readPdf(QString path, PdfCancel cancel) {
  const QString name = path.section(QLatin1Char('/'), -1);
  QString result;
  QString failure;
  try {
    if (!QFileInfo(path).isFile()) throw KnowledgeError(QStringLiteral("PDF file not found: ") + path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw KnowledgeError(file.errorString());
    // One byte past the budget is enough for the reader to refuse the file.
    const QByteArray bytes = file.read(PDFExtractor::budget().inputBytes + 1);
    const QString size = sizeText(bytes.size());
    int pages = 0;
    auto running = runPdfWork([bytes, &pages, cancel]() {
      const auto paged = PDFExtractor::extractPaged(bytes, cancel);
      pages = paged.pageCount;
      return paged.text;
    });
    const QString text = co_await std::move(running);
    if (!text.isEmpty()) {
      result = QStringLiteral("PDF Document: ") + name + QStringLiteral("\nFile size: ") + size +
               QStringLiteral(" KB\nPages: ") + QString::number(pages) +
               QStringLiteral("\n\n--- Extracted Text ---\n\n") + text;
    } else {
      result = QStringLiteral("PDF Document: ") + name +
               QStringLiteral(
                   "\n\nThis PDF appears to contain no extractable text. It may:\n"
                   "- Be an image-based PDF (scanned document)\n"
                   "- Be password protected\n"
                   "- Contain only images or graphics\n\n"
                   "File size: ") +
               size + QStringLiteral(" KB\nPages: ") + QString::number(pages) +
               QStringLiteral("\n\nConsider using OCR software to extract text from image-based PDFs.");
    }
  } catch (const std::exception& e) {
    failure = withoutExceptionPrefix(QString::fromUtf8(e.what()));
  }
  if (!failure.isNull()) throw KnowledgeError(QStringLiteral("Failed to read PDF: ") + failure);
  co_return result;
}

}  // namespace corvelle::app
