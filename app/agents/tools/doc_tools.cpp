#include "agents/tools/doc_tools.h"

#include "agents/tools/fs_scope.h"
#include "knowledge/knowledge_records.h"
#include "knowledge/pdf_extractor.h"
#include "tools/builtin/conversion_tools.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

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

// The whole file: from the descriptor opened beneath the judged root when there is a judgement,
// so a link swapped in after it is not followed; by name only for a caller without a scope.
QByteArray docReadBytes(const QString& path, const std::optional<ScopeDecision>& judged) {
  if (!judged) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      throw AgentToolError(QStringLiteral("Cannot open file: %1 (%2)").arg(path, file.errorString()));
    return file.readAll();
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
  QByteArray out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AgentToolError(
          QStringLiteral("Cannot open file: %1 (%2)").arg(path, QString::fromLocal8Bit(strerror(errno))));
    }
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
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
  const QByteArray bytes = docReadBytes(path, judged);
  QString text;
  if (format == u"pdf") {
    auto extracting = docPdfText(bytes);
    text = co_await std::move(extracting);
  } else {
    text = docDecodeText(bytes, path);
  }
  ToolArgs out = ToolArgs::object();
  out["path"] = path.toStdString();
  out["format"] = format.toStdString();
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
