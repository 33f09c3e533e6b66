/*
 * Turns QVariant values into bytes and back for the calls and replies that cross a channel.
 * writeValue() and Reader::readValue() mirror each other: one tag byte, then a payload, with lists
 * and maps recursing into their items, so a format change in one needs the same change in the
 * other. The StandardCodec functions wrap them: a method call is two values back to back, and an
 * envelope is a status byte followed by one value or three. Each decoder also requires that no
 * bytes are left over.
 */
#include "standard_codec.h"

#include <QDataStream>
#include <QtEndian>

#include <cstring>
#include <limits>

namespace corvelle::platform {

MethodResponse MethodResponse::success(QVariant value) {
  MethodResponse r;
  r.kind = Kind::Success;
  r.result = std::move(value);
  return r;
}

MethodResponse MethodResponse::error(QString code, QString message, QVariant details) {
  MethodResponse r;
  r.kind = Kind::Error;
  r.errorCode = std::move(code);
  r.errorMessage = std::move(message);
  r.errorDetails = std::move(details);
  return r;
}

MethodResponse MethodResponse::notImplemented() { return MethodResponse{}; }

namespace {

// These numbers are the first byte of each encoded value, so changing one breaks the exchange with
// a peer that uses the old number. The unused ones, such as 5, are rejected by the reader as
// unknown.
enum Tag : quint8 {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kDouble = 6,
  kString = 7,
  kBytes = 8,
  kList = 12,
  kMap = 13,
};

// Shared by writer and reader, so nesting that encodes is also accepted on decoding. The outermost
// value has depth 0 and its items depth 1; a value at depth 257 is refused, which bounds the
// recursion.
constexpr int kMaxDepth = 256;

// Sizes below 254 take one byte; 254 and 255 are markers for a 16-bit or 32-bit little-endian size
// after them. So 253 is FD, 254 is FE FE 00 and 300 is FE 2C 01.
void writeSize(QByteArray& out, quint32 size) {
  if (size < 254) {
    out.append(char(size));
  } else if (size <= 0xffff) {
    out.append(char(254));
    quint16 v = qToLittleEndian<quint16>(quint16(size));
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  } else {
    out.append(char(255));
    quint32 v = qToLittleEndian<quint32>(size);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
}

template <typename T>
void writeRaw(QByteArray& out, T value) {
  T v = qToLittleEndian<T>(value);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

bool writeValue(QByteArray& out, const QVariant& value, int depth) {
  if (depth > kMaxDepth) return false;
  // Only an invalid variant or nullptr becomes null; a variant holding a null QString is still
  // valid and goes out as an empty string.
  if (!value.isValid() || value.metaType().id() == QMetaType::Nullptr) {
    out.append(char(kNull));
    return true;
  }
  switch (value.metaType().id()) {
    case QMetaType::Bool:
      out.append(char(value.toBool() ? kTrue : kFalse));
      return true;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
      out.append(char(kInt32));
      writeRaw<qint32>(out, qint32(value.toInt()));
      return true;
    // The value picks the width, not its type: a qlonglong 5 is sent as int32 and decodes to an
    // int, while an unsigned 3000000000 needs int64.
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULong: {
      const qint64 v = value.toLongLong();
      if (v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max()) {
        out.append(char(kInt32));
        writeRaw<qint32>(out, qint32(v));
      } else {
        out.append(char(kInt64));
        writeRaw<qint64>(out, v);
      }
      return true;
    }
    case QMetaType::ULongLong: {
      const quint64 u = value.toULongLong();
      // The format has no unsigned tag, so a value above the int64 maximum is refused instead of
      // turning negative. The rest goes through the signed case at the same depth, as it is not
      // nested.
      if (u > quint64(std::numeric_limits<qint64>::max())) return false;
      return writeValue(out, QVariant(qint64(u)), depth);
    }
    case QMetaType::Double:
    case QMetaType::Float: {
      out.append(char(kDouble));
      double d = value.toDouble();
      quint64 bits;
      // The bits are copied into an integer so that writeRaw() can fix the byte order; a float is
      // widened first and comes back as a double.
      std::memcpy(&bits, &d, sizeof bits);
      writeRaw<quint64>(out, bits);
      return true;
    }
    case QMetaType::QString: {
      const QByteArray utf8 = value.toString().toUtf8();
      out.append(char(kString));
      // The size counts UTF-8 bytes, not characters: a lone é has size 2.
      writeSize(out, quint32(utf8.size()));
      out.append(utf8);
      return true;
    }
    case QMetaType::QByteArray: {
      const QByteArray bytes = value.toByteArray();
      out.append(char(kBytes));
      writeSize(out, quint32(bytes.size()));
      out.append(bytes);
      return true;
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
      const QVariantList list = value.toList();
      out.append(char(kList));
      writeSize(out, quint32(list.size()));
      for (const QVariant& item : list) {
        if (!writeValue(out, item, depth + 1)) return false;
      }
      return true;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
      // A hash is converted to a map as well, so entries are written in key order, not hash order.
      const QVariantMap map = value.toMap();
      out.append(char(kMap));
      writeSize(out, quint32(map.size()));
      for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (!writeValue(out, QVariant(it.key()), depth + 1)) return false;
        if (!writeValue(out, it.value(), depth + 1)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Reads values from front to back, moving _pos past what it consumes. It holds a reference to the
// bytes, so they must outlive it; a temporary must not be passed in.
class Reader {
 public:
  explicit Reader(const QByteArray& bytes) : _data(bytes) {}

  bool atEnd() const { return _pos == _data.size(); }
  QString error() const { return _error; }

  // An empty optional means failure, with the reason in error(); a decoded null is an optional
  // that holds an invalid QVariant. Callers must test the optional, not the variant.
  std::optional<QVariant> readValue(int depth) {
    if (depth > kMaxDepth) return fail(QStringLiteral("nesting too deep"));
    quint8 tag;
    if (!readByte(tag)) return fail(QStringLiteral("truncated value"));
    switch (tag) {
      case kNull:
        return QVariant();
      case kTrue:
        return QVariant(true);
      case kFalse:
        return QVariant(false);
      case kInt32: {
        qint32 v;
        if (!readRaw(v)) return fail(QStringLiteral("truncated int32"));
        return QVariant(int(v));
      }
      case kInt64: {
        qint64 v;
        if (!readRaw(v)) return fail(QStringLiteral("truncated int64"));
        return QVariant(qlonglong(v));
      }
      case kDouble: {
        quint64 bits;
        if (!readRaw(bits)) return fail(QStringLiteral("truncated double"));
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return QVariant(d);
      }
      case kString: {
        QByteArray b;
        if (!readBlob(b)) return fail(QStringLiteral("truncated string"));
        return QVariant(QString::fromUtf8(b));
      }
      case kBytes: {
        QByteArray b;
        if (!readBlob(b)) return fail(QStringLiteral("truncated bytes"));
        return QVariant(b);
      }
      case kList: {
        quint32 n;
        if (!readSize(n)) return fail(QStringLiteral("truncated list"));
        QVariantList list;
        // The count comes from the data, so nothing is reserved for it. Each item uses at least
        // one byte, so too large a count ends in a truncation error once the bytes run out.
        for (quint32 i = 0; i < n; ++i) {
          auto item = readValue(depth + 1);
          if (!item) return std::nullopt;
          list.append(*item);
        }
        return QVariant(list);
      }
      case kMap: {
        quint32 n;
        if (!readSize(n)) return fail(QStringLiteral("truncated map"));
        QVariantMap map;
        for (quint32 i = 0; i < n; ++i) {
          auto key = readValue(depth + 1);
          if (!key) return std::nullopt;
          if (key->metaType().id() != QMetaType::QString) return fail(QStringLiteral("map key is not text"));
          auto item = readValue(depth + 1);
          if (!item) return std::nullopt;
          // When a key occurs twice, the later value replaces the earlier one.
          map.insert(key->toString(), *item);
        }
        return QVariant(map);
      }
      default:
        return fail(QStringLiteral("unknown type tag %1").arg(tag));
    }
  }

 private:
  std::nullopt_t fail(const QString& why) {
    // The first reason is kept, and the enclosing lists and maps just pass the failure up.
    if (_error.isEmpty()) _error = why;
    return std::nullopt;
  }
  bool readByte(quint8& b) {
    if (_pos >= _data.size()) return false;
    b = quint8(_data[_pos++]);
    return true;
  }
  template <typename T>
  bool readRaw(T& out) {
    if (_data.size() - _pos < qsizetype(sizeof(T))) return false;
    T v;
    // Copied with memcpy because a number can start at any offset, aligned or not.
    std::memcpy(&v, _data.constData() + _pos, sizeof v);
    _pos += sizeof v;
    out = qFromLittleEndian<T>(v);
    return true;
  }
  bool readSize(quint32& n) {
    quint8 b;
    if (!readByte(b)) return false;
    if (b < 254) {
      n = b;
      return true;
    }
    if (b == 254) {
      quint16 v;
      if (!readRaw(v)) return false;
      n = v;
      return true;
    }
    return readRaw(n);
  }
  bool readBlob(QByteArray& out) {
    quint32 n;
    if (!readSize(n)) return false;
    // mid() would quietly return fewer bytes when n is too large, so the length is checked first.
    if (quint64(_data.size() - _pos) < n) return false;
    out = _data.mid(_pos, n);
    _pos += n;
    return true;
  }

  const QByteArray& _data;
  qsizetype _pos = 0;
  QString _error;
};

}  // namespace

std::optional<QByteArray> StandardCodec::encode(const QVariant& value) {
  QByteArray out;
  // On failure out may already hold the start of the value, so it is dropped whole.
  if (!writeValue(out, value, 0)) return std::nullopt;
  return out;
}

std::optional<QVariant> StandardCodec::decode(const QByteArray& bytes, QString* error) {
  Reader reader(bytes);
  auto value = reader.readValue(0);
  if (value && !reader.atEnd()) {
    if (error) *error = QStringLiteral("trailing bytes after value");
    return std::nullopt;
  }
  if (!value && error) *error = reader.error();
  return value;
}

std::optional<QByteArray> StandardCodec::encodeMethodCall(const MethodCall& call) {
  QByteArray out;
  if (!writeValue(out, QVariant(call.method), 0)) return std::nullopt;
  if (!writeValue(out, call.arguments, 0)) return std::nullopt;
  return out;
}

std::optional<MethodCall> StandardCodec::decodeMethodCall(const QByteArray& bytes, QString* error) {
  // One reader serves both values: the arguments start right where the name ended, with no
  // separator.
  Reader reader(bytes);
  auto method = reader.readValue(0);
  if (!method || method->metaType().id() != QMetaType::QString) {
    if (error) *error = QStringLiteral("method name missing");
    return std::nullopt;
  }
  auto args = reader.readValue(0);
  if (!args || !reader.atEnd()) {
    // A failed read always sets a reason, so an empty one means the arguments were read but bytes
    // remain.
    if (error) *error = reader.error().isEmpty() ? QStringLiteral("trailing bytes after call") : reader.error();
    return std::nullopt;
  }
  return MethodCall{method->toString(), *args};
}

std::optional<QByteArray> StandardCodec::encodeSuccessEnvelope(const QVariant& result) {
  QByteArray out;
  // Status byte 0 marks success and 1 an error; decodeEnvelope() tells them apart by it.
  out.append(char(0));
  if (!writeValue(out, result, 0)) return std::nullopt;
  return out;
}

QByteArray StandardCodec::encodeErrorEnvelope(const QString& code, const QString& message, const QVariant& details) {
  QByteArray out;
  out.append(char(1));
  writeValue(out, QVariant(code), 0);
  // A null message is sent as null, not as empty text, so it decodes to a null QString again.
  writeValue(out, message.isNull() ? QVariant() : QVariant(message), 0);
  if (!writeValue(out, details, 0)) {
    // Details that cannot cross the channel are dropped; the code and message still do.
    out.append(char(kNull));
  }
  return out;
}

MethodResponse StandardCodec::decodeEnvelope(const QByteArray& bytes) {
  // No bytes at all is how a missing reply looks, so it is not treated as malformed.
  if (bytes.isEmpty()) return MethodResponse::notImplemented();
  const QByteArray rest = bytes.mid(1);
  Reader reader(rest);
  if (bytes[0] == 0) {
    auto value = reader.readValue(0);
    if (!value || !reader.atEnd())
      return MethodResponse::error(QStringLiteral("CHANNEL_CODEC"), QStringLiteral("malformed success envelope"));
    return MethodResponse::success(*value);
  }
  auto code = reader.readValue(0);
  // Each read runs only if the one before it succeeded, so testing details below covers all three.
  auto message = code ? reader.readValue(0) : std::nullopt;
  auto details = message ? reader.readValue(0) : std::nullopt;
  if (!details || !reader.atEnd())
    return MethodResponse::error(QStringLiteral("CHANNEL_CODEC"), QStringLiteral("malformed error envelope"));
  return MethodResponse::error(code->toString(), message->toString(), *details);
}

}  // namespace corvelle::platform
