#include "agents/tools/doc_tools.h"

#include "agents/tools/fs_scope.h"
#include "agents/tools/fs_worker.h"
#include "knowledge/knowledge_records.h"
#include "knowledge/pdf_extractor.h"
#include "tools/builtin/conversion_tools.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace corvelle::app {

namespace {

// ".pdf" for "report.PDF"; empty for "notes" and ".env".
QString docExtension(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot <= 0 ? QString() : name.mid(dot).toLower();
}

// A text or Markdown file is read up to this many bytes, and a PDF's text is cut to this many
// characters: what the tool returns, however large the file. A larger PDF is refused, as its
// text can only be had by reading all of it.
constexpr qint64 kDocTextCap = 1024 * 1024;
constexpr qint64 kDocPdfCap = 64 * 1024 * 1024;

struct DocBytes {
  QByteArray bytes;
  bool cut = false;  // the file holds more than `limit`
};

// At most `limit` bytes of the file, and whether there was more: from the descriptor opened
// beneath the judged root when there is a judgement, so a link swapped in after it is not
// followed; by name only for a caller without a scope.
DocBytes docReadBytes(const QString& path, const std::optional<ScopeDecision>& judged, qint64 limit) {
  DocBytes out;
  if (!judged) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      throw AgentToolError(QStringLiteral("Cannot open file: %1 (%2)").arg(path, file.errorString()));
    // In pieces, so a small file never costs a buffer of the whole limit.
    char buffer[65536];
    while (out.bytes.size() <= limit) {
      const qint64 n = file.read(buffer, std::min<qint64>(qint64(sizeof buffer), limit + 1 - out.bytes.size()));
      if (n < 0) throw AgentToolError(QStringLiteral("Cannot open file: %1 (%2)").arg(path, file.errorString()));
      if (n == 0) break;
      out.bytes.append(buffer, n);
    }
    out.cut = out.bytes.size() > limit;
    if (out.cut) out.bytes.truncate(limit);
    return out;
  }
  ScopedFd fd;
  try {
    fd = scoped_fs::openTarget(*judged, O_RDONLY | O_NONBLOCK);
  } catch (const AgentToolError&) {
    throw AgentToolError(QStringLiteral("File not found: ") + path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw AgentToolError(QStringLiteral("File not found: ") + path);
  // A second name raced in after the check would bring an outside file's text in.
  if (st.st_nlink > 1) throw AgentToolError(QStringLiteral("Out of scope: hard-linked file"));
  char buffer[65536];
  // One byte past the limit tells whether the file goes on.
  while (out.bytes.size() <= limit) {
    const size_t want = size_t(std::min<qint64>(qint64(sizeof buffer), limit + 1 - out.bytes.size()));
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AgentToolError(
          QStringLiteral("Cannot open file: %1 (%2)").arg(path, QString::fromLocal8Bit(strerror(errno))));
    }
    if (n == 0) break;
    out.bytes.append(buffer, n);
  }
  out.cut = out.bytes.size() > limit;
  if (out.cut) out.bytes.truncate(limit);
  return out;
}

// Drops a character that a cut left unfinished at the end.
void docDropPartialUtf8(QByteArray& bytes) {
  qsizetype lead = bytes.size();
  int back = 0;
  while (lead > 0 && back < 4 && (uchar(bytes.at(lead - 1)) & 0xC0) == 0x80) {
    --lead;
    ++back;
  }
  if (lead == 0) return;
  const uchar first = uchar(bytes.at(lead - 1));
  const int length = first < 0x80             ? 1
                     : (first & 0xE0) == 0xC0 ? 2
                     : (first & 0xF0) == 0xE0 ? 3
                     : (first & 0xF8) == 0xF0 ? 4
                                              : 0;
  // An invalid lead byte is left for the decoder to refuse.
  if (length > 1 && back + 1 < length) bytes.truncate(lead - 1);
}

QString docDecodeText(const QByteArray& bytes, const QString& path) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError())
    throw AgentToolError(ToolError::general(QStringLiteral("%1 is not UTF-8 text").arg(path)).textForm());
  return text;
}

QCoro::Task<QString> docPdfText(QByteArray bytes) {
  QString text;
  try {
    auto running = runPdfWork([bytes]() { return PDFExtractor::extractAllText(bytes); });
    text = co_await std::move(running);
  } catch (const std::exception& e) {
    const QString failure = QString::fromUtf8(e.what());
    if (failure.contains(QStringLiteral("Exception:"))) throw AgentToolError(KnowledgeError(failure).textForm());
    throw AgentToolError(KnowledgeError(QStringLiteral("Failed to extract text from PDF: ") + failure).textForm());
  }
  if (text.isEmpty())
    throw AgentToolError(KnowledgeError(QStringLiteral("PDF appears to be empty or contains no extractable text. "
                                                       "It may be image-based or encrypted."))
                             .textForm());
  co_return text;
}

// The read on the file tools' worker, so a large file never holds the window.
QCoro::Task<DocBytes> docReadOffThread(QString path, std::optional<ScopeDecision> judged, qint64 limit) {
  auto read = std::make_shared<DocBytes>();
  auto running = runFsWork([path, judged, limit, read](const FsWorkStop&) {
    *read = docReadBytes(path, judged, limit);
    return QString();
  });
  co_await std::move(running);
  co_return std::move(*read);
}

AgentToolHandler wrapToolErrors(QCoro::Task<QString> (*run)(ToolArgs)) {
  return [run](const ToolArgs& args) -> QCoro::Task<QString> {
    try {
      auto running = run(args);
      co_return co_await std::move(running);
    } catch (const ToolError& e) {
      throw AgentToolError(e.textForm());
    }
  };
}

}  // namespace

QCoro::Task<QString> DocTools::extractText(ToolArgs args, std::optional<ScopeDecision> judged) {
  const auto it = args.is_object() ? args.find("path") : args.end();
  if (it == args.end() || !it->is_string())
    throw AgentToolError(ToolError::argument(QStringLiteral("\"path\" must be given as text")).textForm());
  const QString path = judged ? judged->path : QString::fromStdString(it->get<std::string>());
  if (!judged && !QFileInfo(path).isFile()) throw AgentToolError(QStringLiteral("File not found: ") + path);
  const QString extension = docExtension(path);
  QString format;
  if (extension == u".txt" || extension == u".md" || extension == u".markdown")
    format = extension == u".txt" ? QStringLiteral("text") : QStringLiteral("markdown");
  else if (extension == u".pdf")
    format = QStringLiteral("pdf");
  else
    throw AgentToolError(QStringLiteral("Unsupported operation: Cannot extract text from ") + extension);
  QString text;
  bool cut = false;
  if (format == u"pdf") {
    auto reading = docReadOffThread(path, judged, kDocPdfCap);
    const DocBytes read = co_await std::move(reading);
    if (read.cut)
      throw AgentToolError(QStringLiteral("File too large: %1 is over %2 MB; PDFs up to that size are read")
                               .arg(path)
                               .arg(kDocPdfCap / (1024 * 1024)));
    auto extracting = docPdfText(read.bytes);
    text = co_await std::move(extracting);
    cut = text.size() > kDocTextCap;
    if (cut) {
      text.truncate(kDocTextCap);
      if (text.back().isHighSurrogate()) text.chop(1);
    }
  } else {
    auto reading = docReadOffThread(path, judged, kDocTextCap);
    DocBytes read = co_await std::move(reading);
    cut = read.cut;
    if (cut) docDropPartialUtf8(read.bytes);
    text = docDecodeText(read.bytes, path);
  }
  ToolArgs out = ToolArgs::object();
  out["path"] = path.toStdString();
  out["format"] = format.toStdString();
  // Ahead of the text, so a reader that shortens the answer still sees it.
  if (cut) {
    out["truncated"] = true;
    out["note"] = (format == u"pdf" ? QStringLiteral("Only the first %1 characters of the document's text are given.")
                                    : QStringLiteral("Only the first %1 bytes of the file are given."))
                      .arg(kDocTextCap)
                      .toStdString();
  }
  out["text"] = text.toStdString();
  co_return QString::fromStdString(out.dump());
}

std::optional<AgentToolHandler> DocTools::handlerFor(const QString& name, std::optional<ScopeDecision> judged) {
  if (name == u"extract_text" || name == u"summarize_file")
    return AgentToolHandler([judged](const ToolArgs& args) { return extractText(args, judged); });
  return std::nullopt;
}

std::optional<AgentToolHandler> conversionToolHandlerFor(const QString& name) {
  if (name == u"convert_units") return wrapToolErrors(&UnitTools::convert);
  if (name == u"currency_convert") return wrapToolErrors(&CurrencyTools::convert);
  return std::nullopt;
}

}  // namespace corvelle::app
