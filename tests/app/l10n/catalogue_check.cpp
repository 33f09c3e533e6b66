/*
 * Turns catalogue messages into literal, placeholder and select parts, renders those parts with
 * given values, and measures one language's JSON catalogue against the English one. A recursive
 * Parser does the reading; renderMessage and placeholderNames walk the parts it leaves, and
 * catalogueProblems parses both the translated and the English text of a key to compare them.
 * Trouble is reported as text, not thrown: a parse stops at its error but keeps the parts read so
 * far, so error has to be looked at before the parts are relied on.
 */
#include "catalogue_check.h"

#include "l10n/message_select.h"

#include <QFile>

#include <algorithm>

namespace corvelle::test {

namespace {

// Works on a reference, so the string must outlive the parser. The methods share pos, the first
// unread character, and the loops in parts() and argument() end once error is set.
struct Parser {
  const QString& s;
  qsizetype pos = 0;
  QString error;

  bool atEnd() const { return pos >= s.size(); }

  void skipSpace() {
    while (!atEnd() && s[pos].isSpace()) ++pos;
  }

  QString identifier() {
    const qsizetype start = pos;
    while (!atEnd() && (s[pos].isLetterOrNumber() || s[pos] == u'_' || s[pos] == u'.')) ++pos;
    return s.mid(start, pos - start);
  }

  // Reads literal text up to an unquoted brace (or the end); apostrophes follow ICU.
  QString literal() {
    QString out;
    while (!atEnd()) {
      const QChar c = s[pos];
      if (c == u'{' || c == u'}') break;
      if (c != u'\'') {
        out += c;
        ++pos;
        continue;
      }
      // At the end of the text next is a null QChar, so a final apostrophe takes the last branch
      // and stays literal, as the one in "it'll" does.
      const QChar next = pos + 1 < s.size() ? s[pos + 1] : QChar();
      if (next == u'\'') {
        out += u'\'';
        pos += 2;
      } else if (next == u'{' || next == u'}') {
        // Skips only the opening apostrophe. The brace after it is copied by the loop like the
        // rest, so '{literal}' gives {literal}.
        ++pos;
        while (true) {
          if (atEnd()) {
            error = QStringLiteral("unterminated quote");
            return out;
          }
          if (s[pos] == u'\'') {
            if (pos + 1 < s.size() && s[pos + 1] == u'\'') {
              out += u'\'';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          out += s[pos++];
        }
      } else {
        out += c;
        ++pos;
      }
    }
    return out;
  }

  // Calls argument() for each '{', which calls back here for a select case's body. A nested run
  // must stop at a '}', left unread for the caller to skip; the outermost run must reach the end
  // of the text.
  std::vector<MessagePart> parts(bool nested) {
    std::vector<MessagePart> result;
    while (error.isEmpty()) {
      const QString text = literal();
      if (!text.isEmpty()) result.push_back({MessagePart::Text, text, {}});
      if (atEnd()) {
        if (nested) error = QStringLiteral("missing '}'");
        break;
      }
      if (s[pos] == u'}') {
        if (!nested) error = QStringLiteral("unbalanced '}'");
        break;
      }
      ++pos;  // '{'
      result.push_back(argument());
    }
    return result;
  }

  MessagePart argument() {
    skipSpace();
    MessagePart part{MessagePart::Placeholder, identifier(), {}};
    // Parsing goes on after this, so a later check can replace the message: "Send {" ends as "bad
    // placeholder " with no name after it.
    if (part.text.isEmpty()) error = QStringLiteral("placeholder without a name");
    skipSpace();
    if (!atEnd() && s[pos] == u'}') {
      ++pos;
      return part;
    }
    if (atEnd() || s[pos] != u',') {
      error = QStringLiteral("bad placeholder ") + part.text;
      return part;
    }
    ++pos;
    skipSpace();
    if (identifier() != u"select") {
      error = QStringLiteral("only select is supported");
      return part;
    }
    skipSpace();
    if (atEnd() || s[pos] != u',') {
      error = QStringLiteral("select without cases");
      return part;
    }
    ++pos;
    part.kind = MessagePart::Select;
    while (error.isEmpty()) {
      skipSpace();
      if (!atEnd() && s[pos] == u'}') {
        ++pos;
        break;
      }
      const QString name = identifier();
      skipSpace();
      // The end of the text also lands here, so an unclosed select ends in an error and not in an
      // endless loop.
      if (name.isEmpty() || atEnd() || s[pos] != u'{') {
        error = QStringLiteral("bad select case");
        break;
      }
      ++pos;
      // The body is parsed in full, placeholders included, so that pos ends at the case's own '}';
      // the loop below then rejects anything but text.
      const auto body = parts(true);
      if (!error.isEmpty()) break;
      ++pos;  // the case's '}'
      QString text;
      for (const auto& p : body) {
        if (p.kind != MessagePart::Text) error = QStringLiteral("a select case holds only text");
        text += p.text;
      }
      part.cases.emplace_back(name, text);
    }
    return part;
  }
};

// A number, null or other non-string becomes an empty string, which catalogueProblems reports as
// empty text.
QString toQString(const nlohmann::ordered_json& value) {
  return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

}  // namespace

ParsedMessage parseMessage(const QString& message) {
  Parser parser{message};
  ParsedMessage result;
  result.parts = parser.parts(false);
  result.error = parser.error;
  return result;
}

QString renderMessage(const ParsedMessage& message, const QMap<QString, QString>& values) {
  QString out;
  for (const auto& part : message.parts) {
    if (part.kind == MessagePart::Text) {
      out += part.text;
    } else if (part.kind == MessagePart::Placeholder) {
      // A name absent from values adds nothing to the output.
      out += values.value(part.text);
    } else {
      std::vector<QStringView> names;
      for (const auto& c : part.cases) names.emplace_back(c.first);
      out += part.cases[app::selectCase(values.value(part.text), names)].second;
    }
  }
  return out;
}

QStringList placeholderNames(const ParsedMessage& message) {
  QStringList names;
  for (const auto& part : message.parts) {
    // Repeats are kept, so a translation must use a placeholder as many times as English does.
    if (part.kind != MessagePart::Text) names << part.text;
  }
  names.sort();
  return names;
}

QStringList catalogueProblems(const nlohmann::ordered_json& english, const nlohmann::ordered_json& language,
                              const QString& code) {
  QStringList problems;
  if (!language.is_object()) return {QStringLiteral("not a JSON object")};
  if (toQString(language.value("@@locale", nlohmann::ordered_json())) != code)
    problems << QStringLiteral("@@locale is not ") + code;
  QStringList englishKeys;
  QStringList keys;
  for (const auto& [key, value] : english.items())
    if (key[0] != '@') englishKeys << QString::fromStdString(key);
  for (const auto& [key, value] : language.items())
    if (key[0] != '@') keys << QString::fromStdString(key);
  for (const QString& key : englishKeys)
    if (!keys.contains(key)) problems << QStringLiteral("missing key ") + key;
  for (const QString& key : keys)
    if (!englishKeys.contains(key)) problems << QStringLiteral("unknown key ") + key;
  // Compared only when nothing else is wrong so far, since a missing or unknown key would make the
  // two lists differ anyway.
  if (problems.isEmpty() && keys != englishKeys) problems << QStringLiteral("keys not in the English order");

  for (const QString& key : englishKeys) {
    const std::string k = key.toStdString();
    if (!language.contains(k)) continue;
    const QString text = toQString(language[k]);
    if (text.isEmpty()) {
      problems << key + QStringLiteral(": empty text");
      continue;
    }
    const ParsedMessage ours = parseMessage(text);
    const ParsedMessage theirs = parseMessage(toQString(english[k]));
    if (!ours.error.isEmpty()) {
      problems << key + QStringLiteral(": ") + ours.error;
      continue;
    }
    if (placeholderNames(ours) != placeholderNames(theirs))
      problems << key + QStringLiteral(": placeholders ") + placeholderNames(ours).join(u',') +
                      QStringLiteral(", English has ") + placeholderNames(theirs).join(u',');
    for (const auto& part : ours.parts) {
      if (part.kind != MessagePart::Select) continue;
      QStringList englishCases;
      // Only extra cases are reported. A language may leave out a case that English has, as long
      // as it keeps "other".
      for (const auto& p : theirs.parts)
        if (p.kind == MessagePart::Select && p.text == part.text)
          for (const auto& c : p.cases) englishCases << c.first;
      bool hasOther = false;
      for (const auto& [name, caseText] : part.cases) {
        hasOther = hasOther || name == u"other";
        if (!englishCases.contains(name)) problems << key + QStringLiteral(": select case not in English: ") + name;
        if (caseText.isEmpty()) problems << key + QStringLiteral(": empty select case ") + name;
      }
      if (!hasOther) problems << key + QStringLiteral(": select without \"other\"");
    }
  }
  return problems;
}

std::optional<nlohmann::ordered_json> readCatalogue(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  const auto parsed = nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false);
  if (parsed.is_discarded()) return nlohmann::ordered_json();  // null: present but not JSON
  return parsed;
}

}  // namespace corvelle::test
