/*
 * Proposes values for template variables by matching keywords in the lower-cased variable name.
 * For each variable, autoFillVariables asks the attachment, the clipboard, the remembered values
 * and the fixed defaults in that order, and the first to answer wins. Remembered values are one
 * JSON object under a single preferences key: rememberValues merges into it, rememberedValues
 * reads it back, and a fixed list of names decides which variables take part. The resulting map
 * then goes to canOneClickApply and getUnfilledCount, which look for variables still without a
 * value.
 */
#include "prompt_aids/template_autofill.h"

#include "platform/preferences.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QRegularExpression>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;
using platform::Preferences;

const QString kRememberedKey = QStringLiteral("template_remembered_values");

// Matched as substrings through containsAny, so "source_code" takes part by "code" and "context"
// by "text".
const QStringList& contentWords() {
  static const QStringList w{QStringLiteral("input"),   QStringLiteral("text"), QStringLiteral("content"),
                             QStringLiteral("code"),    QStringLiteral("data"), QStringLiteral("notes"),
                             QStringLiteral("material")};
  return w;
}
// Also substrings: "filename" matches by "name". Content words are tested first, so "text_title"
// gets the attachment's content, not its title.
const QStringList& titleWords() {
  static const QStringList w{QStringLiteral("title"), QStringLiteral("name"), QStringLiteral("subject"),
                             QStringLiteral("topic")};
  return w;
}
// Compared with the whole lower-cased name, not as substrings. These spellings are also the JSON
// keys of the store, so changing one orphans the values saved under it.
const QStringList& rememberedNames() {
  static const QStringList w{QStringLiteral("language"),  QStringLiteral("framework"), QStringLiteral("database"),
                             QStringLiteral("tone"),      QStringLiteral("audience"),  QStringLiteral("level"),
                             QStringLiteral("from_lang"), QStringLiteral("to_lang"),   QStringLiteral("platform"),
                             QStringLiteral("api_type")};
  return w;
}

bool containsAny(const QString& name, const QStringList& words) {
  for (const auto& w : words)
    if (name.contains(w)) return true;
  return false;
}

// Expects a name already in lower case. The date is written in US English whatever the system
// locale, and comes from TemplateManager::now, so a replaced clock applies here too.
std::optional<QString> smartDefault(const QString& n) {
  if (n == QLatin1String("date"))
    return QLocale(QLocale::English, QLocale::UnitedStates)
        .toString(TemplateManager::now().date(), QStringLiteral("MMMM d, yyyy"));
  if (n == QLatin1String("length")) return QStringLiteral("3-5");
  if (n == QLatin1String("word_count")) return QStringLiteral("500");
  if (n == QLatin1String("duration")) return QStringLiteral("15");
  return std::nullopt;
}

// The patterns are written for ECMAScript, whose \s also takes the Unicode blanks.
const QList<QRegularExpression>& codePatterns() {
  // Compiled once, on the first call. Each %1 becomes the blank class above, so "class" and a name
  // separated by a no-break space still match.
  static const QList<QRegularExpression> p = []() {
    const QString s = QStringLiteral(
        "[\\s\\x{00a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
        "\\x{205f}\\x{3000}\\x{feff}]");
    QList<QRegularExpression> out;
    for (const char* raw : {"function%1+\\w+", "class%1+\\w+", "def%1+\\w+", "const%1+\\w+", "let%1+\\w+", "var%1+\\w+",
                            "=>", "\\{%1*\\n", "import%1+", "#include", "package%1+"})
      out << QRegularExpression(QString::fromLatin1(raw).arg(s));
    return out;
  }();
  return p;
}

}  // namespace

// One pattern hit decides at once, whatever the length. Otherwise the text needs more than 50
// characters and at least seven brackets: 7 + 4 = 11 passes, 6 + 4 = 10 does not.
bool TemplateAutoFillManager::looksLikeCode(const QString& text) {
  for (const auto& re : codePatterns())
    if (re.match(text).hasMatch()) return true;
  if (text.size() <= 50) return false;
  qsizetype brackets = 0;
  for (QChar c : text)
    if (c == u'{' || c == u'}' || c == u'(' || c == u')') ++brackets;
  // Splitting at each of the four characters gives one piece more than it occurs.
  return brackets + 4 > 10;
}

// The text is lower-cased before the search, so a new marker must be in lower case or it can never
// match.
bool TemplateAutoFillManager::looksLikeError(const QString& text) {
  static const QStringList markers{
      QStringLiteral("error:"),      QStringLiteral("exception:"),     QStringLiteral("traceback"),
      QStringLiteral("stack trace"), QStringLiteral("at line"),        QStringLiteral("syntaxerror"),
      QStringLiteral("typeerror"),   QStringLiteral("referenceerror"), QStringLiteral("nullpointerexception"),
      QStringLiteral("failed to"),   QStringLiteral("cannot find"),    QStringLiteral("undefined"),
      QStringLiteral("not found")};
  return containsAny(text.toLower(), markers);
}

// Optional variables may stay empty: they neither block canOneClickApply nor add to
// getUnfilledCount.
bool TemplateAutoFillManager::isOptional(const QString& variable) {
  const QString n = variable.toLower();
  return n == QLatin1String("focus") || n == QLatin1String("interest") || n == QLatin1String("constraints");
}

TemplateValues TemplateAutoFillManager::rememberedValues() {
  TemplateValues out;
  if (!Preferences::isOpen()) return out;
  const auto stored = Preferences::instance().getString(kRememberedKey);
  if (!stored) return out;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so ends in the empty result below.
  const json value = json::parse(stored->toStdString(), nullptr, false);
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& v = it.value();
    const QString key = QString::fromStdString(it.key());
    // Text is taken as it is, null is dropped, and other kinds become their JSON text: a stored
    // number 5 gives "5".
    if (v.is_string())
      out.insert(key, QString::fromStdString(v.get<std::string>()));
    else if (!v.is_null())
      out.insert(key, QString::fromStdString(v.dump()));
  }
  return out;
}

// Names are compared in lower case, but the result is keyed by the variable as written, which is
// the spelling fillTemplate looks up. Variables without a proposal are left out of the map.
TemplateValues TemplateAutoFillManager::autoFillVariables(const std::optional<TemplateAttachment>& attachment,
                                                          const QStringList& variables,
                                                          const std::optional<QString>& clipboardContent) {
  TemplateValues out;
  const bool clipboard = clipboardContent && !clipboardContent->isEmpty();
  // Read at most once per call, and only when a variable gets as far as the remembered values.
  std::optional<TemplateValues> remembered;
  for (const auto& variable : variables) {
    const QString n = variable.toLower();
    std::optional<QString> value;
    if (attachment) {
      if (containsAny(n, contentWords()))
        value = attachment->content;
      else if (containsAny(n, titleWords()))
        value = attachment->title;
    }
    if (!value && clipboard) {
      // The exact names "code" and "error" take the clipboard only if it looks the part. A name
      // such as "source_code" falls to the last branch and takes whatever text is there.
      if (n == QLatin1String("code")) {
        if (looksLikeCode(*clipboardContent)) value = *clipboardContent;
      } else if (n == QLatin1String("error")) {
        if (looksLikeError(*clipboardContent)) value = *clipboardContent;
      } else if (containsAny(n, contentWords())) {
        value = *clipboardContent;
      }
    }
    if (!value && rememberedNames().contains(n)) {
      if (!remembered) remembered = rememberedValues();
      if (auto it = remembered->constFind(n); it != remembered->constEnd()) value = *it;
    }
    if (!value) value = smartDefault(n);
    // An empty text found earlier still counts as an answer and stops the later sources; here it
    // is dropped, so the map holds non-empty values only.
    if (value && !value->isEmpty()) out.insert(variable, *value);
  }
  return out;
}

// The limit of two counts optional variables and filled ones alike: a template with "topic",
// "tone" and "focus" is refused even when all three have values.
bool TemplateAutoFillManager::canOneClickApply(const PromptTemplate& tpl, const TemplateValues& values) {
  if (tpl.variables.isEmpty()) return true;
  if (tpl.variables.size() > 2) return false;
  for (const auto& v : tpl.variables)
    if (!values.contains(v) && !isOptional(v)) return false;
  return true;
}

// Uses the same test per variable as canOneClickApply, without the limit of two.
int TemplateAutoFillManager::getUnfilledCount(const PromptTemplate& tpl, const TemplateValues& values) {
  int count = 0;
  for (const auto& v : tpl.variables)
    if (!values.contains(v) && !isOptional(v)) ++count;
  return count;
}

// Works from the name and the two flags alone, never from the value, and tests them in the order
// in which autoFillVariables asks its sources.
QString TemplateAutoFillManager::getAutoFillSource(const QString& variable, bool hasAttachment, bool hasClipboard) {
  const QString n = variable.toLower();
  if (hasAttachment && (containsAny(n, contentWords()) || containsAny(n, titleWords())))
    return QStringLiteral("from attachment");
  if (hasClipboard && containsAny(n, contentWords())) return QStringLiteral("from clipboard");
  if (rememberedNames().contains(n)) return QStringLiteral("remembered");
  if (n == QLatin1String("date")) return QStringLiteral("current date");
  return QStringLiteral("auto-filled");
}

// Merges into the stored object, so remembered names that are not in this call keep their values.
void TemplateAutoFillManager::rememberValues(const TemplateValues& values) {
  if (!Preferences::isOpen()) return;
  auto& prefs = Preferences::instance();
  json stored = json::object();
  if (prefs.containsKey(kRememberedKey)) {
    // A stored value that cannot be read is left as it is rather than replaced.
    const auto text = prefs.getString(kRememberedKey);
    json value = text ? json::parse(text->toStdString(), nullptr, false) : json();
    if (!value.is_object()) return;
    stored = std::move(value);
  }
  bool changed = false;
  for (auto it = values.begin(); it != values.end(); ++it) {
    const QString n = it.key().toLower();
    // An empty value is skipped, so clearing a field does not erase what was remembered for it.
    if (!rememberedNames().contains(n) || it.value().isEmpty()) continue;
    stored[n.toStdString()] = it.value().toStdString();
    changed = true;
  }
  // One write after the loop, and none when no value qualified.
  if (changed) prefs.setString(kRememberedKey, QString::fromStdString(stored.dump()));
}

// The cast fails when there is no application or it has no GUI; the clipboard is then not touched.
// An empty but non-null text is returned as it is, so callers still have to check for empty.
std::optional<QString> TemplateAutoFillManager::getClipboardContent() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return std::nullopt;
  const QString text = QGuiApplication::clipboard()->text();
  if (text.isNull()) return std::nullopt;
  return text;
}

}  // namespace corvelle::app
