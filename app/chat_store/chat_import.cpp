#include "chat_store/chat_import.h"

#include "chat_store/chat_entry.h"

#include <QDebug>

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {
ChatImportResult failure(const QString& message) { return {false, {}, message}; }
}  // namespace

ChatImportResult parseChatImport(const QString& fileText) {
  if (fileText.trimmed().isEmpty()) return failure(QStringLiteral("The file is empty."));
  auto value = decodeJson(fileText);
  if (!value) return failure(QStringLiteral("That file isn't valid JSON. Pick a chat export created by Corvelle."));
  if (!value->is_array())
    return failure(QStringLiteral(
        "That file isn't a Corvelle chat export. Pick the file you exported from Chats, not a settings backup."));
  QStringList kept;
  int dropped = 0;
  for (const auto& element : *value) {
    if (element.is_string()) {
      const QString text = fromStd(element.get_ref<const std::string&>());
      auto entry = decodeJsonObject(text);
      if (entry && textMember(*entry, "uuid")) {
        kept.append(text);
        continue;
      }
    }
    ++dropped;
  }
  if (kept.isEmpty()) return failure(QStringLiteral("That file doesn't contain any readable chats."));
  if (dropped > 0) qWarning().noquote() << "ChatImport: left out" << dropped << "elements that are not chats";
  return {true, kept, std::nullopt};
}

}  // namespace corvelle::app
