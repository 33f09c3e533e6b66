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
// (an empty list included) is refused, so an import never empties the chat list.
ChatImportResult parseChatImport(const QString& fileText);

// Checks the file and, when it can be imported, stores its entries as the whole chat list in
// one step (the old list stays until the new one is in) and clears the open conversation.
ChatImportResult importChats(const QString& fileText);

}  // namespace corvelle::app
