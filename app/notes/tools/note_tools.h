#pragma once

// The agent tools over the voice notes: notes_search, notes_list and note_get, over the note
// store in the documents folder. Each answers one compact JSON text; a bad argument or a store
// failure throws AgentToolError with the text the model reads. A note id that matches nothing
// is a successful answer that lists ids to retry with.

#include "tools/tool_error.h"
#include "tools/tool_registry.h"

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

namespace corvelle::app {

class NoteTools {
 public:
  static constexpr int kTranscriptCap = 4000;
  static constexpr int kPartCap = 2400;
  static constexpr int kSearchContentCap = 600;
  static constexpr int kSummaryCap = 160;

  static QCoro::Task<QString> search(ToolArgs args);
  static QCoro::Task<QString> list(ToolArgs args);
  static QCoro::Task<QString> get(ToolArgs args);

  // "summary", "action_items", "key_points", "transcript".
  static const QStringList& parts();
  // The words a near match compares: lower case, a-z and 0-9 only, three letters or more, a
  // plural ending dropped, and words about notes themselves left out.
  static QSet<QString> terms(const QString& text);

  static const QStringList& toolNames();
  // The handler of one tool by name; null for other names.
  static ToolFunction handler(const QString& toolName);
};

}  // namespace corvelle::app
