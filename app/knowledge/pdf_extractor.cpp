/*
 * Turns PDF bytes into text by running a separate reader process and decoding the records it
 * writes back. extractText() reads the file and hands extractAllText() to runPdfWork(), which runs
 * it on a worker thread. Both extractAllText() and extractPaged() go through openDocument(), which
 * feeds the reader, watches the cancel flag and the budget, and returns the pages. Limit failures
 * travel as fixed strings in the exception text, and runPdfWork() swaps them for readable
 * messages, so a direct caller of extractPaged() sees the raw strings.
 */
#include "knowledge/pdf_extractor.h"

#include "app_services/lazy_library.h"
#include "knowledge/knowledge_records.h"
#include "knowledge/knowledge_texts.h"
#include "knowledge/pdf_module.h"
#include "platform/worker_thread.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <memory>
#include <mutex>
#include <vector>

namespace corvelle::app {

namespace {

// Guards the page failure hook, which is set on one thread and called on the worker.
std::mutex failureMutex;
std::function<bool(int)>& pageFailure() {
  static std::function<bool(int)> failing;
  return failing;
}

std::optional<PdfBudget>& budgetOverride() {
  static std::optional<PdfBudget> budget;
  return budget;
}

// What the reader went past, carried from the worker to runPdfWork as the failure's text.
constexpr const char* kPastTime = "pdf-budget:time";
constexpr const char* kPastMemory = "pdf-budget:memory";
constexpr const char* kPastText = "pdf-budget:text";
constexpr const char* kPastInput = "pdf-budget:input";
constexpr const char* kCancelled = "pdf-budget:cancelled";
// runPdfWork() compares these strings whole; a new one needs a branch there, or its raw text
// reaches the person.
constexpr const char* kNoReader = "pdf-reader:missing";

// The pages the reader process gave back.
class ReadPages final : public PdfDocument {
 public:
  int pageCount() const override { return int(_pages.size()); }
  bool pageText(int index, QString* text) const override {
    // The index is not checked here: callers must stay below pageCount(). An empty entry stands
    // for a page the reader could not read.
    if (!_pages[std::size_t(index)]) return false;
    *text = *_pages[std::size_t(index)];
    return true;
  }
  std::vector<std::optional<QString>> _pages;
};

QString readerProgram() { return QDir(lazy_library::appFolder()).filePath(QStringLiteral("corvelle-pdf-text")); }

// Runs the reader process on the bytes, on the calling (worker) thread, and ends it past the
// budget or when cancelled.
std::unique_ptr<PdfDocument> openDocument(const QByteArray& bytes, const PdfCancel& cancel) {
  // One copy serves the whole run, so the limits passed to the reader and those checked here
  // agree.
  const PdfBudget budget = PDFExtractor::budget();
  if (bytes.size() > budget.inputBytes) throw std::runtime_error(kPastInput);
  const QString program = readerProgram();
  if (!QFileInfo(program).isExecutable()) {
    // Said as the module's own loading failure.
    QString error;
    if (!pdf_module::shared(&error)) throw std::runtime_error(error.toStdString());
    throw std::runtime_error(kNoReader);
  }
  QProcess reader;
  reader.setProcessChannelMode(QProcess::SeparateChannels);
  reader.setStandardErrorFile(QProcess::nullDevice());
  // The order must match the reader's argument list: memory, input, text.
  reader.start(program, {QString::number(budget.memoryBytes), QString::number(budget.inputBytes),
                         QString::number(budget.textChars)});
  if (!reader.waitForStarted(10'000)) throw std::runtime_error(reader.errorString().toStdString());
  QElapsedTimer clock;
  clock.start();
  QByteArray out;
  // The text cap in bytes as it comes back (UTF-16 and the page records); anything past it
  // is a reader gone wrong.
  const qint64 outLimit = budget.textChars * 2 + 64 * 1024 * 1024;
  // Does not return: it kills the reader, waits up to five seconds for it to end, then throws the
  // reason.
  const auto stop = [&](const char* why) {
    reader.kill();
    reader.waitForFinished(5'000);
    throw std::runtime_error(why);
  };
  // Called about every 50 ms while waiting. Output is drained here so that its size can be checked
  // as it grows; with the default budget the limit is 32,000,000 + 67,108,864 = 99,108,864 bytes.
  const auto keepGoing = [&]() {
    if (cancel && cancel->load()) stop(kCancelled);
    if (clock.elapsed() > budget.timeMs) stop(kPastTime);
    out += reader.readAllStandardOutput();
    if (out.size() > outLimit) stop(kPastText);
  };
  // Sends at most 1 MiB at a time and waits for it to leave before queueing more, so cancelling
  // and the time limit also work during a long write. If the reader exits early the loop ends, and
  // the exit code below tells why.
  for (qsizetype written = 0; written < bytes.size();) {
    const qint64 n = reader.write(bytes.constData() + written, std::min<qsizetype>(bytes.size() - written, 1 << 20));
    if (n < 0) break;
    written += n;
    while (reader.bytesToWrite() > 0 && reader.state() == QProcess::Running) {
      reader.waitForBytesWritten(50);
      keepGoing();
    }
    if (reader.state() != QProcess::Running) break;
  }
  // The reader collects its input until end of file; without this close it would go on waiting and
  // run into the time limit.
  reader.closeWriteChannel();
  // waitForFinished() also returns false when the process has already ended, so the state check is
  // what leaves the loop then.
  while (!reader.waitForFinished(50)) {
    if (reader.state() == QProcess::NotRunning) break;
    keepGoing();
  }
  out += reader.readAllStandardOutput();
  if (reader.exitStatus() != QProcess::NormalExit || reader.exitCode() == 3) {
    // Ended by a signal: the memory limit makes an allocation fail, which poppler cannot
    // always survive.
    throw std::runtime_error(kPastMemory);
  }
  if (reader.exitCode() == 4) throw std::runtime_error("The PDF could not be opened");
  if (reader.exitCode() != 0) throw std::runtime_error("The PDF could not be read");

  // Neither side sets a stream version, so this and the reader must share the same QDataStream
  // default.
  QDataStream stream(out);
  qint32 pages = 0;
  stream >> pages;
  if (stream.status() != QDataStream::Ok || pages < 0) throw std::runtime_error("The PDF could not be read");
  auto document = std::make_unique<ReadPages>();
  for (qint32 i = 0; i < pages; ++i) {
    quint8 kind = 0;
    stream >> kind;
    if (stream.status() != QDataStream::Ok) throw std::runtime_error("The PDF could not be read");
    // Reaching the text cap refuses the whole document; the pages already decoded are dropped.
    if (kind == 2) throw std::runtime_error(kPastText);
    if (kind == 1) {
      // Keeps the place of an unreadable page, so that later pages keep their index and number.
      document->_pages.emplace_back(std::nullopt);
      continue;
    }
    QString text;
    stream >> text;
    if (stream.status() != QDataStream::Ok) throw std::runtime_error("The PDF could not be read");
    document->_pages.emplace_back(std::move(text));
  }
  return document;
}

// The text of one page; throws when the page cannot be read.
QString pageText(const PdfDocument& document, int index) {
  {
    // The hook runs with the lock held, so it must not call setPageFailureForTesting() itself.
    std::lock_guard lock(failureMutex);
    if (pageFailure() && pageFailure()(index)) throw std::runtime_error("page unreadable");
  }
  QString text;
  if (!document.pageText(index, &text)) throw std::runtime_error("page unreadable");
  return text;
}

QString marker(int number) { return QStringLiteral("--- Page ") + QString::number(number) + QStringLiteral(" ---"); }

// With the default budget a larger file comes back as 268,435,457 bytes, one over the limit, and
// openDocument() throws kPastInput.
QByteArray readWhole(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw KnowledgeError(file.errorString());
  // One byte past the budget is enough for the reader to refuse the file.
  return file.read(PDFExtractor::budget().inputBytes + 1);
}

}  // namespace

PdfBudget PDFExtractor::budget() { return budgetOverride().value_or(PdfBudget{}); }

void PDFExtractor::setBudgetForTesting(std::optional<PdfBudget> budget) { budgetOverride() = budget; }

void PDFExtractor::setPageFailureForTesting(std::function<bool(int)> failing) {
  std::lock_guard lock(failureMutex);
  pageFailure() = std::move(failing);
}

// One unreadable page fails the whole text. Each marker carries the number of the page before it:
// pages "A", empty and "C" give "A", "--- Page 1 ---", "C". An empty page adds no marker, and
// neither does the last page.
QString PDFExtractor::extractAllText(const QByteArray& bytes, const PdfCancel& cancel) {
  auto document = openDocument(bytes, cancel);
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

// Unlike extractAllText(), an unreadable page becomes a placeholder under its marker and the rest
// is still read. Empty pages are left out, but pageCount includes them.
PDFExtractor::PagedText PDFExtractor::extractPaged(const QByteArray& bytes, const PdfCancel& cancel) {
  auto document = openDocument(bytes, cancel);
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
  // The worker is ended before the result is looked at, so the throwing paths below leave no
  // thread behind.
  worker.reset();
  if (!result.ok()) {
    const PdfBudget budget = PDFExtractor::budget();
    const QString& e = result.error;
    // Rounded up to whole seconds: 30,000 ms gives 30, and 1,500 ms gives 2 rather than 1.
    if (e == QLatin1String(kPastTime)) throw KnowledgeError(knowledge_texts::pdfTooSlow((budget.timeMs + 999) / 1000));
    if (e == QLatin1String(kPastMemory)) throw KnowledgeError(knowledge_texts::pdfTooLarge(budget.memoryBytes >> 20));
    if (e == QLatin1String(kPastText)) throw KnowledgeError(knowledge_texts::pdfTooMuchText(budget.textChars));
    if (e == QLatin1String(kPastInput)) throw KnowledgeError(knowledge_texts::pdfFileTooLarge(budget.inputBytes >> 20));
    if (e == QLatin1String(kCancelled)) throw KnowledgeError(knowledge_texts::pdfCancelled());
    if (e == QLatin1String(kNoReader)) throw KnowledgeError(knowledge_texts::pdfReaderMissing());
    throw KnowledgeError(e);
  }
  co_return *result.value;
}

QCoro::Task<QString> PDFExtractor::extractText(QString path, PdfCancel cancel) {
  if (!QFileInfo(path).isFile()) throw KnowledgeError(QStringLiteral("PDF file not found at: ") + path);
  QString text;
  try {
    const QByteArray bytes = readWhole(path);
    // The bytes and the cancel handle are captured by value, so the worker holds its own
    // references to them.
    auto running = runPdfWork([bytes, cancel]() { return extractAllText(bytes, cancel); });
    text = co_await std::move(running);
  } catch (const std::exception& e) {
    const QString failure = QString::fromUtf8(e.what());
    // A text that already has "Exception:" in it passes unchanged; others get the prefix, budget
    // messages included.
    if (failure.contains(QStringLiteral("Exception:"))) throw KnowledgeError(failure);
    throw KnowledgeError(QStringLiteral("Failed to extract text from PDF: ") + failure);
  }
  // Pages without text add no markers, so a PDF of scanned images really does end up empty here.
  if (text.isEmpty())
    throw KnowledgeError(
        QStringLiteral("PDF appears to be empty or contains no extractable text. It may be image-based or encrypted."));
  co_return text;
}

}  // namespace corvelle::app
