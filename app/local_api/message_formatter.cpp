#include "local_api/message_formatter.h"
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
namespace corvelle::app::local_api {
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
using json = nlohmann::json;
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
namespace {
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
const QString kInvalidPart = QStringLiteral("invalid_content_part");
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
[[noreturn]] void refuse(const QString& message, const QString& code) { throw ApiRequestException(400, message, code); }
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
// A JSON value as the unsupported-type message quotes it.
#include <nlohmann/json.hpp>
QString typeText(const json& value) {
#include <nlohmann/json.hpp>
  if (value.is_null()) return QStringLiteral("null");
#include <nlohmann/json.hpp>
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
#include <nlohmann/json.hpp>
  return QString::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace));
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
}  // namespace
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
ApiRequestException::ApiRequestException(int status, QString message, QString code)
#include <nlohmann/json.hpp>
    : std::runtime_error(message.toStdString()),
#include <nlohmann/json.hpp>
      _status(status),
#include <nlohmann/json.hpp>
      _message(std::move(message)),
#include <nlohmann/json.hpp>
      _code(std::move(code)) {
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QString ApiRequestException::text() const {
#include <nlohmann/json.hpp>
  return QStringLiteral("ApiRequestException(%1, %2): %3").arg(_status).arg(_code, _message);
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
const QRegularExpression& MessageFormatter::_dataUrl() {
#include <nlohmann/json.hpp>
  static const QRegularExpression pattern(QStringLiteral("^data:image/(jpeg|png|webp);base64,(.+)$"),
#include <nlohmann/json.hpp>
                                          QRegularExpression::DotMatchesEverythingOption);
#include <nlohmann/json.hpp>
  return pattern;
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QList<ParsedMessage> MessageFormatter::parse(const json& messages) {
#include <nlohmann/json.hpp>
  QList<ParsedMessage> parsed;
#include <nlohmann/json.hpp>
  if (!messages.is_array()) return parsed;
#include <nlohmann/json.hpp>
  parsed.reserve(static_cast<qsizetype>(messages.size()));
#include <nlohmann/json.hpp>
  for (const auto& message : messages) parsed.append(parseOne(message));
#include <nlohmann/json.hpp>
  return parsed;
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
ParsedMessage MessageFormatter::parseOne(const json& message) {
#include <nlohmann/json.hpp>
  static const json empty = json::object();
#include <nlohmann/json.hpp>
  const json& object = message.is_object() ? message : empty;
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
  ParsedMessage parsed;
#include <nlohmann/json.hpp>
  const auto role = object.find("role");
#include <nlohmann/json.hpp>
  parsed.role = role != object.end() && role->is_string() ? QString::fromStdString(role->get<std::string>())
#include <nlohmann/json.hpp>
                                                          : QStringLiteral("user");
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
  const auto content = object.find("content");
#include <nlohmann/json.hpp>
  if (content == object.end() || content->is_null()) return parsed;
#include <nlohmann/json.hpp>
  if (content->is_string()) {
#include <nlohmann/json.hpp>
    parsed.content = QString::fromStdString(content->get<std::string>());
#include <nlohmann/json.hpp>
    return parsed;
#include <nlohmann/json.hpp>
  }
#include <nlohmann/json.hpp>
  if (!content->is_array())
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("Message \"content\" must be a string or an array of parts."), kInvalidPart);
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
  QStringList texts;
#include <nlohmann/json.hpp>
  for (const auto& part : *content) {
#include <nlohmann/json.hpp>
    if (!part.is_object()) refuse(QStringLiteral("Content parts must be objects with a \"type\" field."), kInvalidPart);
#include <nlohmann/json.hpp>
    const auto type = part.find("type");
#include <nlohmann/json.hpp>
    const json typeValue = type != part.end() ? *type : json(nullptr);
#include <nlohmann/json.hpp>
    if (typeValue == "text") {
#include <nlohmann/json.hpp>
      const auto text = part.find("text");
#include <nlohmann/json.hpp>
      if (text == part.end() || !text->is_string())
#include <nlohmann/json.hpp>
        refuse(QStringLiteral("A \"text\" content part must have a string \"text\" field."), kInvalidPart);
#include <nlohmann/json.hpp>
      texts.append(QString::fromStdString(text->get<std::string>()));
#include <nlohmann/json.hpp>
    } else if (typeValue == "image_url") {
#include <nlohmann/json.hpp>
      const auto value = part.find("image_url");
#include <nlohmann/json.hpp>
      parsed.images.append(_extractImage(value != part.end() ? *value : json(nullptr)));
#include <nlohmann/json.hpp>
    } else if (typeValue == "input_audio") {
#include <nlohmann/json.hpp>
      const auto value = part.find("input_audio");
#include <nlohmann/json.hpp>
      parsed.audio.append(_extractAudio(value != part.end() ? *value : json(nullptr)));
#include <nlohmann/json.hpp>
    } else {
#include <nlohmann/json.hpp>
      refuse(QStringLiteral("Unsupported content part type \"%1\". Supported types: text, image_url, input_audio.")
#include <nlohmann/json.hpp>
                 .arg(typeText(typeValue)),
#include <nlohmann/json.hpp>
             kInvalidPart);
#include <nlohmann/json.hpp>
    }
#include <nlohmann/json.hpp>
  }
#include <nlohmann/json.hpp>
  parsed.content = texts.join(QLatin1Char('\n'));
#include <nlohmann/json.hpp>
  return parsed;
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QString MessageFormatter::_extractImage(const json& value) {
#include <nlohmann/json.hpp>
  QString url;
#include <nlohmann/json.hpp>
  if (value.is_string()) {
#include <nlohmann/json.hpp>
    url = QString::fromStdString(value.get<std::string>());
#include <nlohmann/json.hpp>
  } else if (value.is_object() && value.contains("url") && value["url"].is_string()) {
#include <nlohmann/json.hpp>
    url = QString::fromStdString(value["url"].get<std::string>());
#include <nlohmann/json.hpp>
  } else {
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("An \"image_url\" part must contain a URL string."), kInvalidPart);
#include <nlohmann/json.hpp>
  }
#include <nlohmann/json.hpp>
  const auto match = _dataUrl().match(url);
#include <nlohmann/json.hpp>
  if (!match.hasMatch())
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("Only base64 data URLs are supported for images (data:image/jpeg|png|webp;base64,...). "
#include <nlohmann/json.hpp>
                          "Remote URLs are not fetched."),
#include <nlohmann/json.hpp>
           QStringLiteral("unsupported_image_url"));
#include <nlohmann/json.hpp>
  return match.captured(2);
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
ParsedAudio MessageFormatter::_extractAudio(const json& value) {
#include <nlohmann/json.hpp>
  if (!value.is_object() || !value.contains("data") || !value["data"].is_string() || !value.contains("format") ||
#include <nlohmann/json.hpp>
      !value["format"].is_string())
#include <nlohmann/json.hpp>
    refuse(
#include <nlohmann/json.hpp>
        QStringLiteral("An \"input_audio\" part must contain {\"data\": \"<base64>\", \"format\": \"wav\"|\"mp3\"}."),
#include <nlohmann/json.hpp>
        kInvalidPart);
#include <nlohmann/json.hpp>
  ParsedAudio audio;
#include <nlohmann/json.hpp>
  audio.data = QString::fromStdString(value["data"].get<std::string>());
#include <nlohmann/json.hpp>
  audio.format = QString::fromStdString(value["format"].get<std::string>()).toLower();
#include <nlohmann/json.hpp>
  if (audio.format != QStringLiteral("wav") && audio.format != QStringLiteral("mp3"))
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("Audio format must be \"wav\" or \"mp3\"."), QStringLiteral("unsupported_audio_format"));
#include <nlohmann/json.hpp>
  return audio;
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
void ensureSingleMediaKind(qsizetype audioCount, qsizetype imageCount) {
#include <nlohmann/json.hpp>
  if (audioCount > 0 && imageCount > 0)
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("Provide either an image or an audio clip, not both — this server processes one media item "
#include <nlohmann/json.hpp>
                          "per message."),
#include <nlohmann/json.hpp>
           QStringLiteral("conflicting_media"));
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
std::optional<QByteArray> decodeLenientBase64(const QString& text) {
#include <nlohmann/json.hpp>
  QByteArray data = text.toLatin1();
#include <nlohmann/json.hpp>
  if (data.size() != text.size()) return std::nullopt;  // characters outside Latin-1
#include <nlohmann/json.hpp>
  data.replace('-', '+').replace('_', '/');
#include <nlohmann/json.hpp>
  while (data.size() % 4 != 0) data.append('=');
#include <nlohmann/json.hpp>
  auto result = QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
#include <nlohmann/json.hpp>
  if (!result) return std::nullopt;
#include <nlohmann/json.hpp>
  return result.decoded;
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QList<QByteArray> decodeAndValidateImages(const QStringList& images, bool visionSupported) {
#include <nlohmann/json.hpp>
  if (images.isEmpty()) return {};
#include <nlohmann/json.hpp>
  if (!visionSupported)
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("The loaded model does not support image input. Load a vision-capable model (e.g. SmolVLM2, "
#include <nlohmann/json.hpp>
                          "Gemma 4n) in Corvelle first."),
#include <nlohmann/json.hpp>
           QStringLiteral("image_not_supported"));
#include <nlohmann/json.hpp>
  if (images.size() > 1)
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("This server supports 1 image per message (%1 provided).").arg(images.size()),
#include <nlohmann/json.hpp>
           QStringLiteral("too_many_images"));
#include <nlohmann/json.hpp>
  auto decoded = decodeLenientBase64(images.first());
#include <nlohmann/json.hpp>
  if (!decoded) refuse(QStringLiteral("Image data is not valid base64."), QStringLiteral("invalid_image_data"));
#include <nlohmann/json.hpp>
  if (decoded->size() > kMaxImageBytes)
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("Image exceeds the 8 MB limit after decoding."), QStringLiteral("image_too_large"));
#include <nlohmann/json.hpp>
  return {*decoded};
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QList<QByteArray> decodeAndValidateAudio(const QList<ParsedAudio>& clips, bool audioSupported, bool wavOnly) {
#include <nlohmann/json.hpp>
  if (clips.isEmpty()) return {};
#include <nlohmann/json.hpp>
  if (!audioSupported)
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("The loaded model does not support audio input. Load an audio-capable model (e.g. Voxtral "
#include <nlohmann/json.hpp>
                          "Mini 3B, Gemma 4n) in Corvelle first."),
#include <nlohmann/json.hpp>
           QStringLiteral("audio_not_supported"));
#include <nlohmann/json.hpp>
  if (clips.size() > 1)
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("This server supports 1 audio clip per message (%1 provided).").arg(clips.size()),
#include <nlohmann/json.hpp>
           QStringLiteral("too_many_audio_clips"));
#include <nlohmann/json.hpp>
  if (wavOnly && clips.first().format == QStringLiteral("mp3"))
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("The loaded model accepts WAV audio only."), QStringLiteral("unsupported_audio_format"));
#include <nlohmann/json.hpp>
  auto decoded = decodeLenientBase64(clips.first().data);
#include <nlohmann/json.hpp>
  if (!decoded) refuse(QStringLiteral("Audio data is not valid base64."), QStringLiteral("invalid_audio_data"));
#include <nlohmann/json.hpp>
  if (decoded->size() > kMaxAudioBytes)
#include <nlohmann/json.hpp>
    refuse(QStringLiteral("Audio exceeds the 15 MB limit after decoding."), QStringLiteral("audio_too_large"));
#include <nlohmann/json.hpp>
  return {*decoded};
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
}  // namespace corvelle::app::local_api
#include <nlohmann/json.hpp>
