#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace corvelle::platform {

// A method call as it travels over a channel.
struct MethodCall {
  QString method;
  QVariant arguments;
};

// The answer to a method call: a value, an error with code/message/details, or
// "not implemented" (no handler, or the handler does not know the method).
struct MethodResponse {
  enum class Kind { Success, Error, NotImplemented };

  Kind kind = Kind::NotImplemented;
  QVariant result;
  QString errorCode;
  QString errorMessage;
  QVariant errorDetails;

  static MethodResponse success(QVariant value = {});
  static MethodResponse error(QString code, QString message = {}, QVariant details = {});
  static MethodResponse notImplemented();

  bool isSuccess() const { return kind == Kind::Success; }
  bool isError() const { return kind == Kind::Error; }
  bool isNotImplemented() const { return kind == Kind::NotImplemented; }
};

// Binary codec for plain values: null, bool, 32/64-bit integers, doubles, UTF-8
// strings, byte arrays, lists and string-keyed maps, nested to any depth.
// Values are copied; nothing is shared between the two sides of a channel.
class StandardCodec {
 public:
  // Values of other types (pointers, QObject*, custom types) cannot cross a channel:
  // encode() returns nullopt for them instead of silently dropping data.
  static std::optional<QByteArray> encode(const QVariant& value);
  static std::optional<QVariant> decode(const QByteArray& bytes, QString* error = nullptr);

  static std::optional<QByteArray> encodeMethodCall(const MethodCall& call);
  static std::optional<MethodCall> decodeMethodCall(const QByteArray& bytes, QString* error = nullptr);

  // Envelopes carry a response; "not implemented" never travels as an envelope,
  // it is the absence of a reply.
  static std::optional<QByteArray> encodeSuccessEnvelope(const QVariant& result);
  static QByteArray encodeErrorEnvelope(const QString& code, const QString& message, const QVariant& details);
  static MethodResponse decodeEnvelope(const QByteArray& bytes);
};

}  // namespace corvelle::platform
