#include "chat_store/chat_entry.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include <cstring>

namespace corvelle::app {

using nlohmann::ordered_json;

std::optional<ordered_json> decodeJson(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  auto value = ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<ordered_json> decodeJsonObject(const QString& text) { return decodeJsonObject(text.toUtf8()); }

std::optional<ordered_json> decodeJsonObject(const QByteArray& utf8) {
  auto value = ordered_json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

QString encodeCompact(const ordered_json& value) {
  // Invalid UTF-8 cannot come from QString; replace rather than throw all the same.
  return fromStd(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

ordered_json storedMessages(const ordered_json& entry) {
  auto it = entry.find("messages");
  if (it == entry.end()) return ordered_json::array();
  if (it->is_array()) return *it;
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    auto value = ordered_json::parse(text, nullptr, false);
    if (!value.is_discarded() && value.is_array()) return value;
  }
  return ordered_json::array();
}

bool messagesUnreadable(const ordered_json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("messages");
  if (it == entry.end() || it->is_null() || it->is_array()) return false;
  if (!it->is_string()) return true;  // a number or an object is no message list either
  const std::string& text = it->get_ref<const std::string&>();
  if (QString::fromStdString(text).trimmed().isEmpty()) return false;
  auto value = ordered_json::parse(text, nullptr, false);
  return value.is_discarded() || !value.is_array();
}

bool fillMissingCreatedAt(ordered_json& entry, const QString& fallback) {
  if (!entry.is_object()) return false;
  auto it = entry.find("createdAt");
  if (it != entry.end() && !it->is_string() && !it->is_null()) return false;
  if (it != entry.end() && it->is_string()) {
    const QString text = fromStd(it->get_ref<const std::string&>());
    if (!text.isEmpty() && QDateTime::fromString(text, Qt::ISODateWithMs).isValid()) return false;
  }
  entry["createdAt"] = toStd(fallback);
  return true;
}

QString createdAtFallback(const QDateTime& now) {
  return now.addSecs(-86400).toLocalTime().toString(Qt::ISODateWithMs);
}

std::optional<QString> textMember(const ordered_json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get_ref<const std::string&>());
}

bool flagMember(const ordered_json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

QString fromStd(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace corvelle::app

#include <QVariant>

#include <QVariantList>
#include <QVariantMap>
#include <limits>

namespace corvelle::app {

QVariant jsonToVariant(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::boolean:
      return value.get<bool>();
    case ordered_json::value_t::number_integer:
      return QVariant::fromValue(value.get<qlonglong>());
    case ordered_json::value_t::number_unsigned: {
      // The parser reads every non-negative integer as unsigned; keep the common type.
      const auto u = value.get<qulonglong>();
      if (u <= qulonglong(std::numeric_limits<qlonglong>::max())) return QVariant::fromValue(qlonglong(u));
      return QVariant::fromValue(u);
    }
    case ordered_json::value_t::number_float:
      return value.get<double>();
    case ordered_json::value_t::string:
      return fromStd(value.get_ref<const std::string&>());
    case ordered_json::value_t::array: {
      QVariantList list;
      for (const auto& item : value) list.append(jsonToVariant(item));
      return list;
    }
    case ordered_json::value_t::object: {
      QVariantMap map;
      for (auto it = value.begin(); it != value.end(); ++it) map.insert(fromStd(it.key()), jsonToVariant(it.value()));
      return map;
    }
    default:
      return QVariant::fromValue(nullptr);
  }
}

ordered_json variantToJson(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
      return nullptr;
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
      return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
      return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      auto array = ordered_json::array();
      for (const QVariant& item : value.toList()) array.push_back(variantToJson(item));
      return array;
    }
    case QMetaType::QVariantMap: {
      auto object = ordered_json::object();
      const QVariantMap map = value.toMap();
      for (auto it = map.cbegin(); it != map.cend(); ++it) object[toStd(it.key())] = variantToJson(it.value());
      return object;
    }
    case QMetaType::QVariantHash: {
      auto object = ordered_json::object();
      const QVariantHash hash = value.toHash();
      for (auto it = hash.cbegin(); it != hash.cend(); ++it) object[toStd(it.key())] = variantToJson(it.value());
      return object;
    }
    default:
      return toStd(value.toString());
  }
}

}  // namespace corvelle::app

namespace corvelle::app {

namespace {

// A strict JSON scanner over UTF-8 bytes. Every failure means "not sure": the caller falls
// back to the full decoder, so the scanner only has to never accept what that one refuses.
class Scanner {
 public:
  Scanner(const char* begin, const char* end) : _p(begin), _end(end) {}

  bool atEnd() {
    skipSpace();
    return _p == _end;
  }
  bool consume(char c) {
    skipSpace();
    if (_p == _end || *_p != c) return false;
    ++_p;
    return true;
  }
  bool peek(char c) {
    skipSpace();
    return _p != _end && *_p == c;
  }
  const char* position() const { return _p; }

  // A string; its unescaped text is appended to `out` when given.
  bool string(std::string* out) {
    skipSpace();
    if (_p == _end || *_p != '"') return false;
    ++_p;
    for (;;) {
      const char* run = _p;
      // Plain ASCII runs go in one piece.
      while (_p != _end) {
        const auto c = static_cast<unsigned char>(*_p);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++_p;
      }
      if (out) out->append(run, size_t(_p - run));
      if (_p == _end) return false;
      const auto c = static_cast<unsigned char>(*_p);
      if (c == '"') {
        ++_p;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (!multiByte(out)) {
        return false;
      }
    }
  }

  // Any value, checked and skipped.
  bool skipValue(int depth = 0) {
    if (depth > 64) return false;
    skipSpace();
    if (_p == _end) return false;
    switch (*_p) {
      case '"':
        return string(nullptr);
      case '{': {
        ++_p;
        if (consume('}')) return true;
        do {
          if (!string(nullptr) || !consume(':') || !skipValue(depth + 1)) return false;
        } while (consume(','));
        return consume('}');
      }
      case '[': {
        ++_p;
        if (consume(']')) return true;
        do {
          if (!skipValue(depth + 1)) return false;
        } while (consume(','));
        return consume(']');
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // A number as number() accepts it; `text` gets its characters, `integer` whether it has no
  // fraction.
  bool number(std::string_view* text, bool* integer) {
    skipSpace();
    const char* start = _p;
    if (!number()) return false;
    *text = std::string_view(start, size_t(_p - start));
    *integer = text->find('.') == std::string_view::npos;
    return true;
  }

  bool null() {
    skipSpace();
    return literal("null");
  }

  // A literal true or false; `value` gets it. Fails for anything else.
  bool boolean(bool* value) {
    skipSpace();
    if (literal("true")) {
      *value = true;
      return true;
    }
    if (literal("false")) {
      *value = false;
      return true;
    }
    return false;
  }

 private:
  void skipSpace() {
    while (_p != _end && (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t')) ++_p;
  }

  bool literal(const char* word) {
    const size_t n = std::strlen(word);
    if (size_t(_end - _p) < n || std::memcmp(_p, word, n) != 0) return false;
    _p += n;
    return true;
  }

  // Integers and plain fractions only, short enough to be exact: the rest is left to the
  // full decoder (it refuses numbers out of range).
  bool number() {
    const char* start = _p;
    if (_p != _end && *_p == '-') ++_p;
    if (_p == _end) return false;
    if (*_p == '0') {
      ++_p;
    } else if (*_p >= '1' && *_p <= '9') {
      while (_p != _end && *_p >= '0' && *_p <= '9') ++_p;
    } else {
      return false;
    }
    if (_p != _end && *_p == '.') {
      ++_p;
      const char* digits = _p;
      while (_p != _end && *_p >= '0' && *_p <= '9') ++_p;
      if (_p == digits) return false;
    }
    if (_p != _end && (*_p == 'e' || *_p == 'E')) return false;
    return _p - start <= 17;
  }

  static bool hex4(const char* p, unsigned* value) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= unsigned(c - 'A' + 10);
      else
        return false;
    }
    *value = v;
    return true;
  }

  static void appendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      out->push_back(char(cp));
    } else if (cp < 0x800) {
      out->push_back(char(0xC0 | (cp >> 6)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(char(0xE0 | (cp >> 12)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(char(0xF0 | (cp >> 18)));
      out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  bool escape(std::string* out) {
    ++_p;  // the backslash
    if (_p == _end) return false;
    const char c = *_p++;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        if (_end - _p < 4 || !hex4(_p, &cp)) return false;
        _p += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (_end - _p < 6 || _p[0] != '\\' || _p[1] != 'u' || !hex4(_p + 2, &low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          _p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) appendUtf8(out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  // One UTF-8 sequence of two to four bytes, checked as strictly as the full decoder does.
  bool multiByte(std::string* out) {
    const auto* u = reinterpret_cast<const unsigned char*>(_p);
    const size_t left = size_t(_end - _p);
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < left && u[i] >= lo && u[i] <= hi;
    };
    size_t n = 0;
    const unsigned char b = u[0];
    if (b >= 0xC2 && b <= 0xDF)
      n = cont(1) ? 2 : 0;
    else if (b == 0xE0)
      n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
      n = cont(1) && cont(2) ? 3 : 0;
    else if (b == 0xED)
      n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    else if (b == 0xF0)
      n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    else if (b >= 0xF1 && b <= 0xF3)
      n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    else if (b == 0xF4)
      n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    if (n == 0) return false;
    if (out) out->append(_p, n);
    _p += n;
    return true;
  }

  const char* _p;
  const char* _end;
};

// A text member's value: the text, or nullopt when the value is of another kind.
bool textValue(Scanner& s, std::optional<std::string>* out) {
  if (s.peek('"')) {
    std::string text;
    if (!s.string(&text)) return false;
    *out = std::move(text);
    return true;
  }
  out->reset();
  return s.skipValue(1);
}

}  // namespace

std::optional<StoredChatFields> scanStoredChat(const QByteArray& utf8) {
  if (!utf8.isEmpty() && static_cast<unsigned char>(utf8.front()) == 0xEF) return std::nullopt;  // a BOM
  Scanner s(utf8.constData(), utf8.constData() + utf8.size());
  StoredChatFields fields;
  if (!s.consume('{')) return std::nullopt;
  if (!s.consume('}')) {
    std::string key;
    do {
      key.clear();
      if (!s.string(&key) || !s.consume(':')) return std::nullopt;
      if (key == "messages") {
        fields.hasMessages = true;
        fields.messages.clear();
        if (!s.peek('"')) return std::nullopt;  // a list kept as an array: the full decoder
        if (!s.string(&fields.messages)) return std::nullopt;
      } else if (key == "model") {
        if (!textValue(s, &fields.model)) return std::nullopt;
      } else if (key == "isBranch") {
        bool flag = false;
        if (s.peek('t') || s.peek('f')) {
          if (!s.boolean(&flag)) return std::nullopt;
        } else if (!s.skipValue(1)) {
          return std::nullopt;
        }
        fields.isBranch = flag;
      } else if (!s.skipValue(1)) {
        return std::nullopt;
      }
    } while (s.consume(','));
    if (!s.consume('}')) return std::nullopt;
  }
  if (!s.atEnd()) return std::nullopt;
  return fields;
}

std::optional<QVariantMap> scanFlatObject(std::string_view text) {
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) return std::nullopt;  // a BOM
  Scanner s(text.data(), text.data() + text.size());
  if (!s.consume('{')) return std::nullopt;
  QVariantMap map;
  if (!s.consume('}')) {
    std::string key, value;
    do {
      key.clear();
      if (!s.string(&key) || !s.consume(':')) return std::nullopt;
      QVariant v;
      if (s.peek('"')) {
        value.clear();
        if (!s.string(&value)) return std::nullopt;
        v = fromStd(value);
      } else if (s.peek('t') || s.peek('f')) {
        bool flag = false;
        if (!s.boolean(&flag)) return std::nullopt;
        v = flag;
      } else if (s.peek('n')) {
        if (!s.null()) return std::nullopt;
        v = QVariant::fromValue(nullptr);
      } else {
        std::string_view number;
        bool integer = false;
        if (!s.number(&number, &integer)) return std::nullopt;
        if (integer) {
          qlonglong n = 0;
          const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
          if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
          v = QVariant::fromValue(n);
        } else {
          double d = 0;
          const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), d);
          if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
          v = d;
        }
      }
      map.insert(fromStd(key), v);
    } while (s.consume(','));
    if (!s.consume('}')) return std::nullopt;
  }
  if (!s.atEnd()) return std::nullopt;
  return map;
}

bool scanStoredMessages(std::string_view text, const std::function<void(const StoredMessageFields&)>& visit) {
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) return false;
  Scanner s(text.data(), text.data() + text.size());
  if (!s.consume('[')) return false;
  if (!s.consume(']')) {
    std::string key;
    do {
      StoredMessageFields m;
      if (!s.peek('{')) {
        if (!s.skipValue(1)) return false;
        visit(m);
        continue;
      }
      m.isObject = true;
      s.consume('{');
      if (!s.consume('}')) {
        do {
          key.clear();
          if (!s.string(&key) || !s.consume(':')) return false;
          std::optional<std::string>* member = nullptr;
          std::string_view* raw = nullptr;
          if (key == "role")
            member = &m.role;
          else if (key == "content")
            member = &m.content;
          else if (key == "type")
            member = &m.type;
          else if (key == "name")
            member = &m.name;
          else if (key == "size")
            member = &m.size;
          else if (key == "id")
            member = &m.id;
          else if (key == "metadata")
            raw = &m.metadata;
          else if (key == "createdAt")
            raw = &m.createdAt;
          if (member) {
            if (!textValue(s, member)) return false;
          } else if (raw) {
            s.atEnd();  // past the spaces, so the text starts at the value
            const char* start = s.position();
            if (!s.skipValue(2)) return false;
            *raw = std::string_view(start, size_t(s.position() - start));
          } else if (!s.skipValue(2)) {
            return false;
          }
        } while (s.consume(','));
        if (!s.consume('}')) return false;
      }
      visit(m);
    } while (s.consume(','));
    if (!s.consume(']')) return false;
  }
  return s.atEnd();
}

}  // namespace corvelle::app
