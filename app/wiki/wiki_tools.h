#pragma once

// The assistant's wiki tools (wiki_list, wiki_pages, wiki_read, wiki_write, wiki_graph,
// wiki_ingest) over one process-wide WikiStore in the workspace folder. Results are compact
// JSON texts; failures throw AgentToolError with the text the model reads.

#include "agents/tools/agent_tool_handler.h"
#include "wiki/wiki_store.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace corvelle::app {

// A document's text and the name of its format ("text", "pdf", ...).
struct ExtractedText {
  QString text;
  QString format;
};
using WikiTextExtractor = std::function<QCoro::Task<ExtractedText>(const QString& path)>;

class WikiTools {
 public:
  // Points the tools at `folder` (the workspace); the wikis live in its "wikis" folder.
  static WikiStore& configureWithDirectory(const QString& folder);
  static bool pageExists(const QString& wiki, const QString& title);

  static QCoro::Task<QString> list(ToolArgs args);
  static QCoro::Task<QString> pages(ToolArgs args);
  static QCoro::Task<QString> read(ToolArgs args);
  static QCoro::Task<QString> write(ToolArgs args);
  static QCoro::Task<QString> graph(ToolArgs args);
  // The registry has checked that "path" lies in the task's folder scope before this runs.
  static QCoro::Task<QString> ingest(ToolArgs args, WikiTextExtractor extract);

  static const QStringList& toolNames();
  // The handler of one tool by name; null for other names, and for wiki_ingest until a
  // document extractor is given.
  static AgentToolHandler handler(const QString& toolName, WikiTextExtractor extract = {});

  static void resetForTesting();
};

}  // namespace corvelle::app
