#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace corvelle::app {

// The kinds of pending attachment; the app creates the first three, the last two exist for
// their labels and icons (images and audio travel as chat messages).
enum class AttachmentType { Document, WebUrl, YoutubeUrl, Image, Audio };

// The label of a kind in the attached-context block and the details sheet.
QString attachmentTypeLabel(AttachmentType type);
// The kind's name in the JSON form, e.g. "webUrl".
QString attachmentTypeName(AttachmentType type);

// One attachment waiting to be sent with the next message.
struct ChatAttachment {
  ChatAttachment(QString id, AttachmentType type, QString title, QString content,
                 std::optional<QString> url = std::nullopt, std::optional<QString> filePath = std::nullopt,
                 std::optional<QVariantMap> metadata = std::nullopt);

  QString id;
  AttachmentType type;
  QString title;
  QString content;
  std::optional<QString> url;
  std::optional<QString> filePath;
  QDateTime createdAt;
  std::optional<QVariantMap> metadata;

  // This attachment's section of the attached-context block.
  QString getFormattedContext() const;
  // The JSON object, as compact JSON text.
  QString toJson() const;
};

// The open chat's pending attachments, in the order they were added. In memory only.
class AttachmentContextManager {
 public:
  // A copy: later changes do not show in it.
  QList<ChatAttachment> attachments() const { return _items; }
  bool isEmpty() const { return _items.isEmpty(); }
  int count() const { return static_cast<int>(_items.size()); }

  void add(ChatAttachment attachment) { _items.append(std::move(attachment)); }
  // Removes every attachment with that id.
  void removeAttachment(const QString& id);
  void clearAll() { _items.clear(); }

  // The attached-context block, or the empty text when nothing is pending. The turn
  // pipeline finds the block by its two marker lines, so their bytes never change.
  QString getCombinedContext() const;
  // The JSON array of the attachments, as text.
  QString toJson() const;

 private:
  QList<ChatAttachment> _items;
};

// The marker lines of the block.
inline constexpr auto kAttachedContextOpen = "=== ATTACHED CONTEXT";
inline constexpr auto kAttachedContextClose = "=== END ATTACHED CONTEXT ===";

}  // namespace corvelle::app
