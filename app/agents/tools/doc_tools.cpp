#include "agents/tools/doc_tools.h"

#include "knowledge/knowledge_records.h"
#include "knowledge/pdf_extractor.h"
#include "tools/builtin/conversion_tools.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace corvelle::app {

namespace {

// ".pdf" for "report.PDF"; empty for "notes" and ".env".
QString docExtension(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot <= 0 ? QString() : name.mid(dot).toLower();
}

QString docReadText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw AgentToolError(QStringLiteral("Cannot open file: %1 (%2)").arg(path, file.errorString()));
  const QByteArray bytes = file.readAll();
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError())
    throw AgentToolError(ToolError::general(QStringLiteral("%1 is not UTF-8 text").arg(path)).textForm());
  return text;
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

QCoro::Task<QString> DocTools::extractText(ToolArgs args) {
  const auto it = args.is_object() ? args.find("path") : args.end();
  if (it == args.end() || !it->is_string())
    throw AgentToolError(ToolError::argument(QStringLiteral("\"path\" must be given as text")).textForm());
  const QString path = QString::fromStdString(it->get<std::string>());
  if (!QFileInfo(path).isFile()) throw AgentToolError(QStringLiteral("File not found: ") + path);
  const QString extension = docExtension(path);
  QString format;
  QString text;
  if (extension == u".txt" || extension == u".md" || extension == u".markdown") {
    format = extension == u".txt" ? QStringLiteral("text") : QStringLiteral("markdown");
    text = docReadText(path);
  } else if (extension == u".pdf") {
    format = QStringLiteral("pdf");
    try {
      auto extracting = PDFExtractor::extractText(path);
      text = co_await std::move(extracting);
    } catch (const KnowledgeError& e) {
      throw AgentToolError(e.textForm());
    }
  } else {
    throw AgentToolError(QStringLiteral("Unsupported operation: Cannot extract text from ") + extension);
  }
  ToolArgs out = ToolArgs::object();
  out["path"] = path.toStdString();
  out["format"] = format.toStdString();
  out["text"] = text.toStdString();
  co_return QString::fromStdString(out.dump());
}

std::optional<AgentToolHandler> DocTools::handlerFor(const QString& name) {
  if (name == u"extract_text" || name == u"summarize_file")
    return AgentToolHandler([](const ToolArgs& args) { return extractText(args); });
  return std::nullopt;
}

std::optional<AgentToolHandler> conversionToolHandlerFor(const QString& name) {
  if (name == u"convert_units") return wrapToolErrors(&UnitTools::convert);
  if (name == u"currency_convert") return wrapToolErrors(&CurrencyTools::convert);
  return std::nullopt;
}

}  // namespace corvelle::app
