/*
 * Builds one Markdown string from stored chats. Each selected entry is decoded, its title, model,
 * timestamp and messages are read, and then a header and one section per text or image message are
 * appended. Failures are contained per chat: one before the header skips the chat, a later one
 * cuts its messages short, and in both cases the loop goes on with the next chat.
 */
#include "export/markdown_export.h"

#include "export/chat_export_records.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace corvelle::app {

QString chatToMarkdown(const QStringList& chats, const std::optional<QString>& specificChatUuid) {
  QString out;
  // Counts the chats whose header was written, not the entries visited, so a skipped entry leaves
  // no stray separator.
  int written = 0;
  for (const QString& entry : chat_export::selectEntries(chats, specificChatUuid)) {
    const auto chat = chat_export::decodeEntry(entry);
    if (!chat) continue;
    QString title, model, timestamp;
    nlohmann::json messages;
    // Everything the header needs is read before the first append to out, so an exception here
    // cannot leave half a header behind.
    try {
      title = chat_export::textField(*chat, "title", QStringLiteral("Untitled Chat"));
      model = chat_export::textField(*chat, "model");
      timestamp = chat_export::textField(*chat, "timestamp");
      messages = chat_export::messagesOf(*chat);
    } catch (const std::exception&) {
      continue;  // nothing of this chat is written yet
    }
    // The first written chat sees 0 and gets no rule; each later one is preceded by "---".
    if (written++ > 0) out += QStringLiteral("\n---\n\n");
    out += QStringLiteral("# ") + title + QLatin1Char('\n');
    if (!model.isEmpty()) out += QStringLiteral("Model: ") + model + QLatin1Char('\n');
    if (const auto created = chat_export::formatCreated(timestamp))
      out += QStringLiteral("Created: ") + *created + QLatin1Char('\n');
    out += QStringLiteral("Exported from: Corvelle\n\n");
    if (messages.empty()) {
      out += QStringLiteral("*No messages in this chat*\n\n");
      continue;
    }
    // A message that cannot be read ends this chat's section where it stands.
    try {
      for (const auto& message : messages) {
        // Thrown only to reach the handler below the loop. It also guarantees that the field reads
        // and the metadata lookup further down work on a JSON object.
        if (!message.is_object()) throw std::runtime_error("message is not a map");
        const QString type = chat_export::textField(message, "type", QStringLiteral("text"));
        if (type == QStringLiteral("image")) {
          out += QStringLiteral("### Image: ") + chat_export::textField(message, "name", QStringLiteral("Image")) +
                 QStringLiteral("\n\n");
          continue;
        }
        // An empty type counts as text; other types besides "image" are passed over without ending
        // the chat.
        if (!type.isEmpty() && type != QStringLiteral("text")) continue;
        const QString role = chat_export::textField(message, "role");
        // A missing or unknown role is headed "Assistant" as well, but the thinking text below
        // needs the role to be exactly "assistant".
        const QString heading = role == QStringLiteral("system") ? QStringLiteral("System")
                                : role == QStringLiteral("user") ? QStringLiteral("User")
                                                                 : QStringLiteral("Assistant");
        out += QStringLiteral("### ") + heading + QLatin1Char('\n');
        if (role == QStringLiteral("assistant")) {
          const auto meta = message.find("metadata");
          // The end check must come first, as the end iterator may not be dereferenced.
          if (meta != message.end() && meta->is_object()) {
            const QString thinking = chat_export::textField(*meta, "thinking");
            if (!thinking.isEmpty())
              out += QStringLiteral("Thinking Process:\n\n") + thinking + QStringLiteral("\n\n</think>\n\n");
          }
        }
        out += chat_export::textField(message, "content") + QStringLiteral("\n\n");
      }
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace corvelle::app
