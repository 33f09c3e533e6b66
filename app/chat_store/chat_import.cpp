/*
 * Turns the text of an import file into a list of chat entry texts, or into a localized message
 * for the first check that fails: empty, not JSON, not a list, no chats.
 */
#include "chat_store/chat_import.h"

#include "chat_store/chat_entry.h"
#include "l10n/localization.h"

#include <QDebug>

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {
ChatImportResult failure(const QString& message) { return {false, {}, message}; }
}  // namespace

ChatImportResult parseChatImport(const QString& fileText) {
  const auto& l = AppLocalizations::current();
  if (fileText.trimmed().isEmpty()) return failure(l.exportChatImportEmpty());
  auto value = decodeJson(fileText);
  if (!value) return failure(l.exportChatImportNotJson());
  if (!value->is_array()) return failure(l.exportChatImportNotChats());
  QStringList kept;
  int dropped = 0;
  for (const auto& element : *value) {
    if (element.is_string()) {
      // Decoded just to check it; the text itself is kept, so the entry is stored as the file had
      // it.
      const QString text = fromStd(element.get_ref<const std::string&>());
      auto entry = decodeJsonObject(text);
      if (entry && textMember(*entry, "uuid")) {
        kept.append(text);
        continue;
      }
    }
    // Reached by elements that are not text and by texts that are not chats.
    ++dropped;
  }
  if (kept.isEmpty()) return failure(l.exportChatImportNoChats());
  if (dropped > 0) qWarning().noquote() << "ChatImport: left out" << dropped << "elements that are not chats";
  return {true, kept, std::nullopt};
}

}  // namespace corvelle::app
