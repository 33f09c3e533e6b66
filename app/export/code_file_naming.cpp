/*
 * Gives each non-blank code block of a reply a file name that is unique within that reply.
 * inferFiles walks the segments in order and tries the info string, then the text just before the
 * block, then a comment on its first non-blank line; looksLikeFilename decides whether a find
 * counts. The find, or an empty name, then passes through sanitizeFileName and dedupeFileName, in
 * that order.
 */
#include "export/code_file_naming.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace corvelle::app {

namespace {

constexpr int kMaxName = 200;

const QRegularExpression& validExtension() {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9]{1,10}$"));
  return re;
}

// A name needs an extension of 1 to 10 letters or digits unless it is one of the special names,
// which match in any case but only without a folder. "src/main.py" and "Makefile" pass; "my
// file.py" and "README" do not.
bool looksLikeFilename(const QString& text) {
  if (text.isEmpty() || text.size() > kMaxName || text.contains(QLatin1Char(' '))) return false;
  static const QRegularExpression filename(QStringLiteral("^[A-Za-z0-9_.\\-/]+\\.[A-Za-z0-9]{1,10}$"));
  if (filename.match(text).hasMatch()) return true;
  static const QStringList special = {"dockerfile", "makefile",   "license", "procfile",     "rakefile",
                                      "gemfile",    ".gitignore", ".env",    ".dockerignore"};
  return special.contains(text.toLower());
}

std::optional<QString> fromInfoString(const std::optional<QString>& info) {
  if (!info || info->isEmpty()) return std::nullopt;
  static const QRegularExpression title(QStringLiteral("(?:title|file|filename)\\s*=\\s*[\"']([^\"']+)[\"']"));
  // The order sets the priority: a quoted title, then the text after the first colon, then the
  // first word. "python:src/app.py" gives "src/app.py", while plain "python" is refused for want
  // of an extension.
  QStringList candidates;
  if (const auto m = title.match(*info); m.hasMatch()) candidates << m.captured(1).trimmed();
  if (const qsizetype colon = info->indexOf(QLatin1Char(':')); colon >= 0) candidates << info->mid(colon + 1).trimmed();
  static const QRegularExpression blank(QStringLiteral("\\s+"));
  candidates << info->split(blank, Qt::SkipEmptyParts).value(0).trimmed();
  for (const QString& c : candidates)
    if (looksLikeFilename(c)) return c;
  return std::nullopt;
}

std::optional<QString> fromPrecedingText(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  QStringList lines;
  for (const QString& l : text->split(QLatin1Char('\n')))
    if (!l.trimmed().isEmpty()) lines << l;
  if (lines.isEmpty()) return std::nullopt;
  QString last = lines.last().trimmed();
  // Bold marks and backticks go first, so that a colon inside them ends up last, where the
  // anchored pattern can remove it: "### **app.py:**" becomes "app.py".
  last.remove(QStringLiteral("**"));
  last.remove(QLatin1Char('`'));
  static const QRegularExpression hashes(QStringLiteral("^#+\\s*"));
  static const QRegularExpression colon(QStringLiteral(":\\s*$"));
  last.remove(hashes);
  last.remove(colon);
  last = last.trimmed();
  if (looksLikeFilename(last)) return last;
  return std::nullopt;
}

std::optional<QString> fromLeadingComment(const QString& code) {
  for (const QString& line : code.split(QLatin1Char('\n'))) {
    if (line.trimmed().isEmpty()) continue;
    static const QRegularExpression comment(QStringLiteral("^(?://+|#+|/\\*+|<!--)\\s*(.*?)\\s*(?:\\*/|-->)?$"));
    const auto m = comment.match(line.trimmed());
    if (m.hasMatch()) {
      const QString name = m.captured(1).trimmed();
      if (looksLikeFilename(name)) return name;
    }
    // The first non-blank line decides alone; a name in a later comment is not looked for.
    return std::nullopt;
  }
  return std::nullopt;
}

QString truncatePreservingExtension(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  const QString folder = slash >= 0 ? path.left(slash + 1) : QString();
  const QString base = path.mid(slash + 1);
  QString extension, stem = base;
  const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
  // An ending that is not a valid extension stays in the stem and may be cut; so does a name such
  // as ".env", whose only dot comes first.
  if (dot > 0 && validExtension().match(base.mid(dot + 1)).hasMatch()) {
    extension = base.mid(dot);
    stem = base.left(dot);
  }
  // With folder "src/" and extension ".py", 200 - 4 - 3 leaves 193 characters for the stem.
  const qsizetype room = kMaxName - folder.size() - extension.size();
  if (room > 0) return folder + stem.left(room) + extension;
  // The folder and extension alone fill the limit, so the folder is given up and the stem gets its
  // room.
  return stem.left(std::max<qsizetype>(0, kMaxName - extension.size())) + extension;
}

}  // namespace

QString extensionForLanguage(const std::optional<QString>& language) {
  if (!language || language->isEmpty()) return QStringLiteral("txt");
  static const QHash<QString, QString> table = {
      {"python", "py"}, {"javascript", "js"}, {"typescript", "ts"}, {"kotlin", "kt"}, {"swift", "swift"},
      {"rust", "rs"},   {"ruby", "rb"},       {"csharp", "cs"},     {"cpp", "cpp"},   {"c", "c"},
      {"java", "java"}, {"go", "go"},         {"dart", "dart"},     {"html", "html"}, {"css", "css"},
      {"json", "json"}, {"yaml", "yaml"},     {"xml", "xml"},       {"sql", "sql"},   {"shell", "sh"},
      {"bash", "sh"},   {"text", "txt"},      {"markdown", "md"},   {"php", "php"},   {"lua", "lua"},
      {"r", "r"},       {"scala", "scala"}};
  const QString lower = language->toLower();
  // An unlisted language serves as its own extension: "Vue" gives "vue". One such as "c++" is no
  // valid extension, and sanitizeFileName turns it into "txt".
  return table.value(lower, lower);
}

QString sanitizeFileName(const QString& name, const QString& extension, int number) {
  const QString ext = validExtension().match(extension).hasMatch() ? extension : QStringLiteral("txt");
  static const QRegularExpression control(QStringLiteral("[\\x00-\\x1F\\x7F]"));
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
  static const QRegularExpression device(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])$"),
                                         QRegularExpression::CaseInsensitiveOption);
  QString t = name;
  // Control characters go first, so a drive prefix or ".." broken up by one is still recognised
  // below. Backslashes must become slashes before the split, or "..\x.py" would count as one part
  // and keep its dots.
  t.remove(control);
  t.replace(QLatin1Char('\\'), QLatin1Char('/'));
  t.remove(drive);
  QStringList parts;
  for (QString part : t.split(QLatin1Char('/'))) {
    part = part.trimmed();
    if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral("..")) continue;
    // Windows reserves device names even with an extension, so the part before the first dot is
    // tested: "con.txt" becomes "_con.txt".
    const QString head = part.section(QLatin1Char('.'), 0, 0);
    if (device.match(head).hasMatch()) part.prepend(QLatin1Char('_'));
    parts << part;
  }
  // Dropping from the front loses the outermost folders and keeps the file's own name.
  if (parts.size() > 8) parts = parts.mid(parts.size() - 8);
  QString joined = parts.join(QLatin1Char('/'));
  if (joined.size() > kMaxName) joined = truncatePreservingExtension(joined);
  // `ext` is used only here; a name that was found keeps its own ending, or none.
  if (joined.isEmpty()) return QStringLiteral("snippet-%1.%2").arg(number).arg(ext);
  return joined;
}

QString dedupeFileName(const QString& name, QSet<QString>& taken) {
  if (!taken.contains(name)) {
    taken.insert(name);
    return name;
  }
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
  // A dot in a folder name starts no extension: a second "v1.2/Makefile" becomes
  // "v1.2/Makefile-2".
  const QString stem = dot > slash ? name.left(dot) : name;
  const QString extension = dot > slash ? name.mid(dot) : QString();
  for (int k = 2;; ++k) {
    const QString suffix = QStringLiteral("-%1").arg(k);
    // The stem gives way to the suffix, so the limit still holds: with "-2" and ".py", 195
    // characters of it remain.
    const qsizetype room = std::max<qsizetype>(0, kMaxName - extension.size() - suffix.size());
    const QString candidate = stem.left(room) + suffix + extension;
    if (!taken.contains(candidate)) {
      taken.insert(candidate);
      return candidate;
    }
  }
}

std::vector<InferredFile> inferFiles(const std::vector<ReplySegment>& segments) {
  std::vector<InferredFile> files;
  QSet<QString> taken;
  int counter = 0;
  std::optional<QString> preceding;
  for (const auto& segment : segments) {
    if (!segment.isCode) {
      preceding = segment.content;
      continue;
    }
    if (segment.content.trimmed().isEmpty()) {
      // An empty block uses up the text before it, so that text cannot name the next block; it
      // also takes no number.
      preceding.reset();
      continue;
    }
    NameSource source = NameSource::Fallback;
    std::optional<QString> found;
    if ((found = fromInfoString(segment.infoString)))
      source = NameSource::InfoString;
    else if ((found = fromPrecedingText(preceding)))
      source = NameSource::PrecedingText;
    else if ((found = fromLeadingComment(segment.content)))
      source = NameSource::LeadingComment;
    // Named blocks count too: an unnamed block after one named block gets the number 2 in its
    // snippet name.
    ++counter;
    const QString name = dedupeFileName(
        sanitizeFileName(found.value_or(QString()), extensionForLanguage(segment.language), counter), taken);
    files.push_back({name, segment.content, segment.language, source});
    preceding.reset();
  }
  return files;
}

}  // namespace corvelle::app
