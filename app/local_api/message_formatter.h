#pragma once

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>

namespace corvelle::app::local_api {

// A refusal of a request's content, answered as 400 with its message and code.
class ApiRequestException : public std::runtime_error {
 public:
  ApiRequestException(int status, QString message, QString code);
  int status() const { return _status; }
  const QString& message() const { return _message; }
  const QString& code() const { return _code; }
  // "ApiRequestException(<status>, <code>): <message>"
  QString text() const;

 private:
  int _status;
  QString _message;
  QString _code;
};

struct ParsedAudio {
  QString data;    // base64 as sent
  QString format;  // "wav" or "mp3"
};

struct ParsedMessage {
  QString role;
  QString content;
  QStringList images;  // base64 payloads of image data URLs
  QList<ParsedAudio> audio;
};

inline constexpr qsizetype kMaxImageBytes = 8 * 1024 * 1024;
inline constexpr qsizetype kMaxAudioBytes = 15 * 1024 * 1024;

// OpenAI-style chat messages: content as a string or as typed parts (text, image data
// URLs, audio clips). Remote image URLs are never fetched.
class MessageFormatter {
 public:
  // One parsed message per element, in order; throws ApiRequestException.
  static QList<ParsedMessage> parse(const nlohmann::json& messages);

  static QString _extractImage(const nlohmann::json& value);
  static ParsedAudio _extractAudio(const nlohmann::json& value);
  static const QRegularExpression& _dataUrl();

 private:
  static ParsedMessage parseOne(const nlohmann::json& message);
};

// At most one kind of media in a message.
void ensureSingleMediaKind(qsizetype audioCount, qsizetype imageCount);
// Empty or the one decoded image.
QList<QByteArray> decodeAndValidateImages(const QStringList& images, bool visionSupported);
// Empty or the one decoded clip; `wavOnly` when the active runtime takes WAV only.
QList<QByteArray> decodeAndValidateAudio(const QList<ParsedAudio>& clips, bool audioSupported, bool wavOnly);

// Standard or URL-safe base64, with or without its trailing "=". Nullopt when it is not base64.
std::optional<QByteArray> decodeLenientBase64(const QString& text);

}  // namespace corvelle::app::local_api
