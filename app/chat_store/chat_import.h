#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

struct ChatImportResult {
  bool ok = false;
  QStringList chatEntries;
  std::optional<QString> errorMessage;
};

// Checks the text of a chat file picked for import. Each entry must be the JSON text of a
// chat object with a text `uuid`; other elements are dropped. A file without one such entry
// (an empty list included) is refused, so an import never empties the chat list. The one
// check of every chat import (the Export page's import stores what it hands back).
ChatImportResult parseChatImport(const QString& fileText);

}  // namespace corvelle::app
