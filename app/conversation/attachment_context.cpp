#include "conversation/attachment_context.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

nlohmann::ordered_json variantToJson(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return value.toLongLong();
    case QMetaType::Double:
      return value.toDouble();
    case QMetaType::UnknownType:
      return nullptr;
    default:
      return value.toString().toStdString();
  }
}

nlohmann::ordered_json attachmentJson(const ChatAttachment& a) {
  nlohmann::ordered_json j;
  const auto optional = [](const std::optional<QString>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(v->toStdString()) : nlohmann::ordered_json(nullptr);
  };
  j["id"] = a.id.toStdString();
  j["type"] = attachmentTypeName(a.type).toStdString();
  j["title"] = a.title.toStdString();
  j["content"] = a.content.toStdString();
  j["url"] = optional(a.url);
  j["filePath"] = optional(a.filePath);
  j["createdAt"] = a.createdAt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
  if (a.metadata) {
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    for (auto it = a.metadata->cbegin(); it != a.metadata->cend(); ++it)
      meta[it.key().toStdString()] = variantToJson(it.value());
    j["metadata"] = meta;
  } else {
    j["metadata"] = nullptr;
  }
  return j;
}

}  // namespace

QString attachmentTypeLabel(AttachmentType type) {
  switch (type) {
    case AttachmentType::Document:
      return QStringLiteral("Document");
    case AttachmentType::WebUrl:
      return QStringLiteral("Web Page");
    case AttachmentType::YoutubeUrl:
      return QStringLiteral("YouTube Video");
    case AttachmentType::Image:
      return QStringLiteral("Image");
    case AttachmentType::Audio:
      return QStringLiteral("Audio");
  }
  return {};
}

QString attachmentTypeName(AttachmentType type) {
  switch (type) {
    case AttachmentType::Document:
      return QStringLiteral("document");
    case AttachmentType::WebUrl:
      return QStringLiteral("webUrl");
    case AttachmentType::YoutubeUrl:
      return QStringLiteral("youtubeUrl");
    case AttachmentType::Image:
      return QStringLiteral("image");
    case AttachmentType::Audio:
      return QStringLiteral("audio");
  }
  return {};
}

ChatAttachment::ChatAttachment(QString id_, AttachmentType type_, QString title_, QString content_,
                               std::optional<QString> url_, std::optional<QString> filePath_,
                               std::optional<QVariantMap> metadata_)
    : id(std::move(id_)),
      type(type_),
      title(std::move(title_)),
      content(std::move(content_)),
      url(std::move(url_)),
      filePath(std::move(filePath_)),
      createdAt(QDateTime::currentDateTime()),
      metadata(std::move(metadata_)) {}

QString ChatAttachment::getFormattedContext() const {
  QString out;
  out += QStringLiteral("--- Attached Context ---\n");
  out += QStringLiteral("Type: ") + attachmentTypeLabel(type) + QLatin1Char('\n');
  out += QStringLiteral("Title: ") + title + QLatin1Char('\n');
  if (url) out += QStringLiteral("Source: ") + *url + QLatin1Char('\n');
  out += QStringLiteral("---\n");
  out += content + QLatin1Char('\n');
  out += QStringLiteral("--- End Context ---\n");
  return out;
}

QString ChatAttachment::toJson() const { return QString::fromStdString(attachmentJson(*this).dump()); }

void AttachmentContextManager::removeAttachment(const QString& id) {
  _items.removeIf([&](const ChatAttachment& a) { return a.id == id; });
}

QString AttachmentContextManager::getCombinedContext() const {
  if (_items.isEmpty()) return {};
  const auto n = _items.size();
  QString out = QStringLiteral("=== ATTACHED CONTEXT (%1 %2) ===\n\n")
                    .arg(n)
                    .arg(n == 1 ? QStringLiteral("item") : QStringLiteral("items"));
  for (qsizetype i = 0; i < n; ++i) {
    out += _items[i].getFormattedContext();
    out += QLatin1Char('\n');
    if (i + 1 < n) out += QLatin1Char('\n');
  }
  out += QLatin1Char('\n') + QLatin1String(kAttachedContextClose) + QLatin1Char('\n');
  return out;
}

QString AttachmentContextManager::toJson() const {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& a : _items) array.push_back(attachmentJson(a));
  return QString::fromStdString(array.dump());
}

}  // namespace corvelle::app
