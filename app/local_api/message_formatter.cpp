/*
 * Turns the JSON messages of a chat request into plain role, text and media lists, then checks and
 * decodes the media. Parsing comes first and leaves media as base64 text; the free functions
 * afterwards apply the limits and what the loaded model supports, and produce bytes. Each refusal
 * goes through one helper that throws ApiRequestException with status 400, so a bad part ends the
 * whole request and no partial result is returned.
 */
#include "local_api/message_formatter.h"
#include <nlohmann/json.hpp>

namespace corvelle::app::local_api {

using json = nlohmann::json;

namespace {

const QString kInvalidPart = QStringLiteral("invalid_content_part");

// Being noreturn, it lets callers go on without an else: past a refusal `url` is set and `decoded`
// holds a value.
[[noreturn]] void refuse(const QString& message, const QString& code) { throw ApiRequestException(400, message, code); }

// A JSON value as the unsupported-type message quotes it.
QString typeText(const json& value) {
  if (value.is_null()) return QStringLiteral("null");
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  // With the default error handler, dump() throws on invalid UTF-8; replacing the bad bytes lets
  // the client still get the intended refusal.
  return QString::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

// The base class is initialized before the members, so it reads `message` before the text is moved
// away.
ApiRequestException::ApiRequestException(int status, QString message, QString code)
    : std::runtime_error(message.toStdString()),
      _status(status),
      _message(std::move(message)),
      _code(std::move(code)) {}

QString ApiRequestException::text() const {
  // The two-argument arg() fills both places in one pass, so a "%3" inside the code would not be
  // replaced by the message.
  return QStringLiteral("ApiRequestException(%1, %2): %3").arg(_status).arg(_code, _message);
}

// Group 2 is the payload, which must not be empty. Because the dot also matches line breaks, a
// wrapped payload is still recognized as a data URL and is then judged by the decoder, not refused
// as a remote URL. The pattern is built once and shared.
const QRegularExpression& MessageFormatter::_dataUrl() {
  static const QRegularExpression pattern(QStringLiteral("^data:image/(jpeg|png|webp);base64,(.+)$"),
                                          QRegularExpression::DotMatchesEverythingOption);
  return pattern;
}

QList<ParsedMessage> MessageFormatter::parse(const json& messages) {
  QList<ParsedMessage> parsed;
  // Anything but an array gives an empty list, not a refusal.
  if (!messages.is_array()) return parsed;
  parsed.reserve(static_cast<qsizetype>(messages.size()));
  for (const auto& message : messages) parsed.append(parseOne(message));
  return parsed;
}

ParsedMessage MessageFormatter::parseOne(const json& message) {
  // An element that is not an object is read as {}, giving role "user" and empty content. It is
  // static so that `object` can refer to it.
  static const json empty = json::object();
  const json& object = message.is_object() ? message : empty;

  ParsedMessage parsed;
  const auto role = object.find("role");
  // The role is passed on unchecked; a missing one or a non-string such as 5 becomes "user".
  parsed.role = role != object.end() && role->is_string() ? QString::fromStdString(role->get<std::string>())
                                                          : QStringLiteral("user");

  const auto content = object.find("content");
  if (content == object.end() || content->is_null()) return parsed;
  if (content->is_string()) {
    parsed.content = QString::fromStdString(content->get<std::string>());
    return parsed;
  }
  if (!content->is_array())
    refuse(QStringLiteral("Message \"content\" must be a string or an array of parts."), kInvalidPart);

  QStringList texts;
  for (const auto& part : *content) {
    if (!part.is_object()) refuse(QStringLiteral("Content parts must be objects with a \"type\" field."), kInvalidPart);
    const auto type = part.find("type");
    // A missing type becomes null, so it reaches the last branch and is quoted there as "null".
    // Comparing a non-string value with the type names is simply false and does not throw.
    const json typeValue = type != part.end() ? *type : json(nullptr);
    if (typeValue == "text") {
      const auto text = part.find("text");
      if (text == part.end() || !text->is_string())
        refuse(QStringLiteral("A \"text\" content part must have a string \"text\" field."), kInvalidPart);
      texts.append(QString::fromStdString(text->get<std::string>()));
    } else if (typeValue == "image_url") {
      const auto value = part.find("image_url");
      // A missing field is handed over as null, which leaves the refusal to _extractImage; audio
      // works the same way.
      parsed.images.append(_extractImage(value != part.end() ? *value : json(nullptr)));
    } else if (typeValue == "input_audio") {
      const auto value = part.find("input_audio");
      parsed.audio.append(_extractAudio(value != part.end() ? *value : json(nullptr)));
    } else {
      refuse(QStringLiteral("Unsupported content part type \"%1\". Supported types: text, image_url, input_audio.")
                 .arg(typeText(typeValue)),
             kInvalidPart);
    }
  }
  // The position of media among the texts is not kept: text "a", an image, text "b" becomes "a\nb"
  // plus one image.
  parsed.content = texts.join(QLatin1Char('\n'));
  return parsed;
}

// Takes the URL as a bare string or as an object with a string "url"; other fields of the object
// are ignored.
QString MessageFormatter::_extractImage(const json& value) {
  QString url;
  if (value.is_string()) {
    url = QString::fromStdString(value.get<std::string>());
  } else if (value.is_object() && value.contains("url") && value["url"].is_string()) {
    url = QString::fromStdString(value["url"].get<std::string>());
  } else {
    refuse(QStringLiteral("An \"image_url\" part must contain a URL string."), kInvalidPart);
  }
  const auto match = _dataUrl().match(url);
  if (!match.hasMatch())
    refuse(QStringLiteral("Only base64 data URLs are supported for images (data:image/jpeg|png|webp;base64,...). "
                          "Remote URLs are not fetched."),
           QStringLiteral("unsupported_image_url"));
  // The image type in group 1 is dropped; just the base64 text goes on.
  return match.captured(2);
}

ParsedAudio MessageFormatter::_extractAudio(const json& value) {
  if (!value.is_object() || !value.contains("data") || !value["data"].is_string() || !value.contains("format") ||
      !value["format"].is_string())
    refuse(
        QStringLiteral("An \"input_audio\" part must contain {\"data\": \"<base64>\", \"format\": \"wav\"|\"mp3\"}."),
        kInvalidPart);
  ParsedAudio audio;
  audio.data = QString::fromStdString(value["data"].get<std::string>());
  // Lower-cased first, so "WAV" is accepted and later comparisons can rely on "wav" or "mp3".
  audio.format = QString::fromStdString(value["format"].get<std::string>()).toLower();
  if (audio.format != QStringLiteral("wav") && audio.format != QStringLiteral("mp3"))
    refuse(QStringLiteral("Audio format must be \"wav\" or \"mp3\"."), QStringLiteral("unsupported_audio_format"));
  return audio;
}

// Looks at the mix alone: two images and no audio pass here and are refused later as too many.
void ensureSingleMediaKind(qsizetype audioCount, qsizetype imageCount) {
  if (audioCount > 0 && imageCount > 0)
    refuse(QStringLiteral("Provide either an image or an audio clip, not both — this server processes one media item "
                          "per message."),
           QStringLiteral("conflicting_media"));
}

std::optional<QByteArray> decodeLenientBase64(const QString& text) {
  QByteArray data = text.toLatin1();
  if (data.size() != text.size()) return std::nullopt;  // characters outside Latin-1
  // Maps the URL-safe alphabet to the standard one before padding: "-_8" becomes "+/8", then
  // "+/8=", and decodes to the two bytes FB FF.
  data.replace('-', '+').replace('_', '/');
  while (data.size() % 4 != 0) data.append('=');
  // Strict mode: an illegal character, a line break included, makes the whole text fail instead of
  // being skipped.
  auto result = QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  return result.decoded;
}

QList<QByteArray> decodeAndValidateImages(const QStringList& images, bool visionSupported) {
  if (images.isEmpty()) return {};
  // The cheap checks come first, so nothing is decoded for a model without vision or for a surplus
  // of images.
  if (!visionSupported)
    refuse(QStringLiteral("The loaded model does not support image input. Load a vision-capable model (e.g. SmolVLM2, "
                          "Gemma 4n) in Corvelle first."),
           QStringLiteral("image_not_supported"));
  if (images.size() > 1)
    refuse(QStringLiteral("This server supports 1 image per message (%1 provided).").arg(images.size()),
           QStringLiteral("too_many_images"));
  auto decoded = decodeLenientBase64(images.first());
  if (!decoded) refuse(QStringLiteral("Image data is not valid base64."), QStringLiteral("invalid_image_data"));
  // Measured on the decoded bytes: 8388608 pass, one more is refused. The base64 text of an image
  // at the limit is 11184812 characters long.
  if (decoded->size() > kMaxImageBytes)
    refuse(QStringLiteral("Image exceeds the 8 MB limit after decoding."), QStringLiteral("image_too_large"));
  return {*decoded};
}

QList<QByteArray> decodeAndValidateAudio(const QList<ParsedAudio>& clips, bool audioSupported, bool wavOnly) {
  if (clips.isEmpty()) return {};
  if (!audioSupported)
    refuse(QStringLiteral("The loaded model does not support audio input. Load an audio-capable model (e.g. Voxtral "
                          "Mini 3B, Gemma 4n) in Corvelle first."),
           QStringLiteral("audio_not_supported"));
  if (clips.size() > 1)
    refuse(QStringLiteral("This server supports 1 audio clip per message (%1 provided).").arg(clips.size()),
           QStringLiteral("too_many_audio_clips"));
  // Decided from the declared format before decoding; the bytes themselves are not inspected.
  if (wavOnly && clips.first().format == QStringLiteral("mp3"))
    refuse(QStringLiteral("The loaded model accepts WAV audio only."), QStringLiteral("unsupported_audio_format"));
  auto decoded = decodeLenientBase64(clips.first().data);
  if (!decoded) refuse(QStringLiteral("Audio data is not valid base64."), QStringLiteral("invalid_audio_data"));
  // The same rule as for images with a larger limit: 15728640 bytes pass.
  if (decoded->size() > kMaxAudioBytes)
    refuse(QStringLiteral("Audio exceeds the 15 MB limit after decoding."), QStringLiteral("audio_too_large"));
  return {*decoded};
}

}  // namespace corvelle::app::local_api
