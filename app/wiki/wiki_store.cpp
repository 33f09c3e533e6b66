#include "wiki/wiki_store.h"

#include "platform/atomic_file.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <set>

namespace corvelle::app {

namespace {

// Regular ".md" files directly in `dir`; links and other kinds are never pages.
std::vector<QFileInfo> pageFiles(const QString& dir) {
  std::vector<QFileInfo> out;
  if (QFileInfo(dir).isSymLink()) return out;
  const auto infos =
      QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo& info : infos) {
    if (info.isSymLink() || !info.isFile()) continue;
    if (!info.fileName().endsWith(QStringLiteral(".md"))) continue;
    out.push_back(info);
  }
  return out;
}

std::optional<QString> readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return QString::fromUtf8(f.readAll());
}

std::optional<QDateTime> modifiedOrNull(const QString& path) {
  const QFileInfo info(path);
  if (info.isSymLink() || !info.isFile()) return std::nullopt;
  const QDateTime t = info.lastModified();
  if (!t.isValid()) return std::nullopt;
  return t;
}

QString stemOf(const QFileInfo& info) {
  const QString name = info.fileName();
  return name.left(name.size() - 3);
}

// The heading title of a page, absent when it has none.
std::optional<QString> ownTitle(const QString& content) {
  const auto lines = content.split(QLatin1Char('\n'));
  for (const QString& line : lines) {
    const QString t = line.trimmed();
    if (t.isEmpty()) continue;
    if (t.startsWith(QStringLiteral("# "))) return t.mid(2).trimmed();
    return std::nullopt;
  }
  return std::nullopt;
}

bool lowerLess(const QString& a, const QString& b) { return a.toLower() < b.toLower(); }

QString nfc(const QString& text) { return text.normalized(QString::NormalizationForm_C); }

// Which title each page file was last written under, kept beside the pages: content that
// brings its own heading ("# Overview") leaves the title in no page, and two titles that
// share a slug ("C++", "C#") must still find their own files. Not a ".md" file, so never a page.
const QString kTitlesFile = QStringLiteral(".page-titles.json");
constexpr qint64 kTitlesFileCap = 4 * 1024 * 1024;

QHash<QString, QString> writtenTitles(const QString& dir) {
  QHash<QString, QString> out;
  const QString path = QDir(dir).filePath(kTitlesFile);
  const QFileInfo info(path);
  if (info.isSymLink() || !info.isFile() || info.size() > kTitlesFileCap) return out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return out;
  const QJsonObject o = QJsonDocument::fromJson(f.read(kTitlesFileCap)).object();
  for (auto it = o.begin(); it != o.end(); ++it)
    if (it.value().isString()) out.insert(it.key(), it.value().toString());
  return out;
}

void saveWrittenTitles(const QString& dir, const QHash<QString, QString>& titles) {
  QJsonObject o;
  for (auto it = titles.begin(); it != titles.end(); ++it)
    if (QFileInfo::exists(QDir(dir).filePath(it.key()))) o.insert(it.key(), it.value());
  const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
  QString error;
  if (bytes.size() > kTitlesFileCap || !platform::writeFileAtomically(QDir(dir).filePath(kTitlesFile), bytes, &error))
    qWarning().noquote() << "Wiki: could not record the page titles in" << dir << ":" << error;
}

// A folder name as listed: one path component, never "." or "..".
bool plainComponent(const QString& name) {
  return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

}  // namespace

WikiStore::WikiStore(QString root) : _root(std::move(root)) {}

QString WikiStore::wikisDir() const { return QDir(_root).filePath(QStringLiteral("wikis")); }

QString WikiStore::slug(const QString& text) {
  QString out;
  bool pendingDash = false;
  // Composed and decomposed forms of one title give one slug.
  const auto points = nfc(text).toLower().toUcs4();
  for (const char32_t c : points) {
    const bool keep = QChar::isLetterOrNumber(c) || QChar::isMark(c);
    const bool dash = c == U'-' || c == U'_' || QChar::isSpace(c);
    if (keep) {
      if (pendingDash && !out.isEmpty()) out += QLatin1Char('-');
      pendingDash = false;
      out += QString::fromUcs4(&c, 1);
    } else if (dash) {
      pendingDash = true;
    }
  }
  return out.isEmpty() ? QStringLiteral("untitled") : out;
}

QString WikiStore::looseKey(const QString& text) { return slug(text).remove(QLatin1Char('-')); }

bool WikiStore::sameTitle(const QString& a, const QString& b) {
  static const QRegularExpression kGaps(QStringLiteral("[\\s_\\-]+"));
  QString x = nfc(a).toLower();
  QString y = nfc(b).toLower();
  x.remove(kGaps);
  y.remove(kGaps);
  return x == y;
}

QString WikiStore::titleOf(const QString& content, const QString& fallback) {
  return ownTitle(content).value_or(fallback);
}

const QString& WikiStore::linkPattern() {
  static const QString kPattern = QStringLiteral("\\[\\[([^\\[\\]]+?)\\]\\]");
  return kPattern;
}

QStringList WikiStore::extractLinks(const QString& markdown) {
  static const QRegularExpression kLink(linkPattern());
  QStringList out;
  auto it = kLink.globalMatch(markdown);
  while (it.hasNext()) {
    const QString target = it.next().captured(1).trimmed();
    if (target.isEmpty() || out.contains(target)) continue;
    out << target;
  }
  return out;
}

QString WikiStore::wikiDir(const QString& wiki) const {
  const QString s = slug(wiki);
  const QString dir = QDir(wikisDir()).filePath(s);
  if (QFileInfo(dir).exists() || QFileInfo(dir).isSymLink()) return dir;
  // A folder made before names were composed keeps its name and stays this wiki's.
  for (const QString& name : listWikis())
    if (nfc(name) == s) return QDir(wikisDir()).filePath(name);
  return dir;
}

QString WikiStore::readDir(const QString& wiki) const {
  if (plainComponent(wiki) && listWikis().contains(wiki)) return QDir(wikisDir()).filePath(wiki);
  return wikiDir(wiki);
}

QStringList WikiStore::listWikis() const {
  QStringList names;
  const auto infos = QDir(wikisDir()).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
  for (const QFileInfo& info : infos) {
    if (info.isSymLink()) continue;
    names << info.fileName();
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<WikiEntry> WikiStore::entries() const {
  std::vector<WikiEntry> out;
  for (const QString& name : listWikis()) {
    WikiEntry e;
    e.name = name;
    for (const QFileInfo& f : pageFiles(QDir(wikisDir()).filePath(name))) {
      ++e.pageCount;
      const auto t = modifiedOrNull(f.filePath());
      if (t && (!e.lastModified || *t > *e.lastModified)) e.lastModified = t;
    }
    out.push_back(e);
  }
  return out;
}

std::vector<WikiPage> WikiStore::pages(const QString& wiki) const {
  std::vector<WikiPage> out;
  for (const QFileInfo& f : pageFiles(readDir(wiki))) {
    const auto text = readText(f.filePath());
    if (!text) continue;
    out.push_back({titleOf(*text, stemOf(f)), f.filePath(), *text, modifiedOrNull(f.filePath())});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WikiPage& a, const WikiPage& b) { return lowerLess(a.title, b.title); });
  return out;
}

std::vector<WikiPageInWiki> WikiStore::allPages() const {
  std::vector<WikiPageInWiki> out;
  for (const QString& name : listWikis()) {
    // Listed folders are read exactly as named, so a folder made outside the app still shows.
    for (const QFileInfo& f : pageFiles(QDir(wikisDir()).filePath(name))) {
      const auto text = readText(f.filePath());
      if (!text) continue;
      out.push_back({{titleOf(*text, stemOf(f)), f.filePath(), *text, modifiedOrNull(f.filePath())}, name});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const WikiPageInWiki& a, const WikiPageInWiki& b) {
    if (a.wiki != b.wiki) return a.wiki < b.wiki;
    return lowerLess(a.page.title, b.page.title);
  });
  return out;
}

std::optional<QString> WikiStore::pageFile(const QString& wiki, const QString& title) const {
  const QString dir = readDir(wiki);
  const auto files = pageFiles(dir);
  if (files.empty()) return std::nullopt;
  const QString slugName = slug(title) + QStringLiteral(".md");
  const auto written = writtenTitles(dir);
  std::vector<std::optional<QString>> titles;
  titles.reserve(files.size());
  for (const QFileInfo& f : files) {
    const auto text = readText(f.filePath());
    titles.push_back(text ? std::optional<QString>(titleOf(*text, stemOf(f))) : std::nullopt);
  }
  const auto isSlugFile = [&](const QFileInfo& f) { return nfc(f.fileName()) == slugName; };
  // A page whose own title matches wins over one that only shares the loose key, so "C"
  // never answers for "C++" while "C++" has a page; then the file last written for it.
  for (size_t i = 0; i < files.size(); ++i)
    if (isSlugFile(files[i]) && titles[i] && sameTitle(*titles[i], title)) return files[i].filePath();
  for (size_t i = 0; i < files.size(); ++i)
    if (titles[i] && sameTitle(*titles[i], title)) return files[i].filePath();
  for (const QFileInfo& f : files) {
    const auto w = written.constFind(f.fileName());
    if (w != written.constEnd() && sameTitle(*w, title)) return f.filePath();
  }
  for (const QFileInfo& f : files)
    if (isSlugFile(f)) return f.filePath();
  const QString key = looseKey(title);
  for (const QFileInfo& f : files)
    if (looseKey(stemOf(f)) == key) return f.filePath();
  for (size_t i = 0; i < files.size(); ++i)
    if (titles[i] && looseKey(*titles[i]) == key) return files[i].filePath();
  return std::nullopt;
}

std::optional<WikiPage> WikiStore::page(const QString& wiki, const QString& title) const {
  const auto path = pageFile(wiki, title);
  if (!path) return std::nullopt;
  const auto text = readText(*path);
  if (!text) throw WikiError(QStringLiteral("Could not read %1").arg(*path).toStdString());
  return WikiPage{titleOf(*text, title), *path, *text, modifiedOrNull(*path)};
}

void WikiStore::createWiki(const QString& wiki) {
  const QString dir = wikiDir(wiki);
  const QFileInfo info(dir);
  if (info.isSymLink()) throw WikiError("The wiki folder is a link, not a folder");
  if (info.isDir()) return;
  if (info.exists()) throw WikiError("The wiki folder is not a folder");
  if (!QDir().mkpath(dir)) throw WikiError(QStringLiteral("Could not create %1").arg(dir).toStdString());
}

WikiPage WikiStore::writePage(const QString& wiki, const QString& title, const QString& content) {
  createWiki(wiki);
  const QString dir = wikiDir(wiki);
  // The title on one line: line breaks or other controls would end the heading early and
  // give the page another title, so the next write of it would make a second file.
  QString oneLine;
  for (const QChar c : title)
    oneLine += c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator
                   ? QChar(QLatin1Char(' '))
                   : c;
  oneLine = oneLine.simplified();
  QString text = content;
  const QString lead = content.trimmed();
  if (!lead.startsWith(QLatin1Char('#'))) text = QStringLiteral("# ") + oneLine + QStringLiteral("\n\n") + content;

  // Overwrite only a page that is this title: its heading names it, or it was last written
  // under it, or it has neither and its file is this title's slug. A page written under
  // another title is never this one, however alike the two slugs and headings are; anything
  // else gets a numbered file beside it.
  const QString s = slug(title);
  auto written = writtenTitles(dir);
  std::optional<QString> target;
  for (const QFileInfo& f : pageFiles(dir)) {
    const auto old = readText(f.filePath());
    if (!old) continue;
    const auto own = ownTitle(*old);
    const auto w = written.constFind(f.fileName());
    const bool recorded = w != written.constEnd();
    const QString stem = nfc(stemOf(f));
    const bool same = (own && sameTitle(*own, oneLine)) || (recorded && sameTitle(*w, oneLine)) ||
                      (!own && !recorded && (sameTitle(stem, oneLine) || stem == s));
    if (!same) continue;
    if (!target || stem == s) target = f.filePath();
  }
  if (!target) {
    for (int n = 1;; ++n) {
      const QString name = n == 1 ? s : QStringLiteral("%1-%2").arg(s).arg(n);
      const QString path = QDir(dir).filePath(name + QStringLiteral(".md"));
      const QFileInfo info(path);
      if (!info.exists() && !info.isSymLink()) {
        target = path;
        break;
      }
    }
  }
  QString error;
  if (!platform::writeFileAtomically(*target, text.toUtf8(), &error))
    throw WikiError(QStringLiteral("Could not write %1: %2").arg(*target, error).toStdString());
  const QString name = QFileInfo(*target).fileName();
  if (written.value(name) != oneLine) {
    written.insert(name, oneLine);
    saveWrittenTitles(dir, written);
  }
  return WikiPage{title, *target, text, std::nullopt};
}

bool WikiStore::insideWikis(const QString& path) const {
  const QString base = QFileInfo(wikisDir()).canonicalFilePath();
  if (base.isEmpty()) return false;
  const QFileInfo info(path);
  // The parent is resolved, the entry itself is not: a link inside is removed, never followed.
  const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
  if (parent.isEmpty()) return false;
  return parent == base || parent.startsWith(base + QLatin1Char('/'));
}

bool WikiStore::deleteWiki(const QString& wiki) {
  QString name;
  if (plainComponent(wiki) && listWikis().contains(wiki)) {
    name = wiki;
  } else {
    name = slug(wiki);
    if (name == QStringLiteral("untitled") && wiki.trimmed().toLower() != QStringLiteral("untitled")) return false;
  }
  const QString dir = QDir(wikisDir()).filePath(name);
  const QFileInfo info(dir);
  if (info.isSymLink() || !info.isDir() || !insideWikis(dir)) return false;
  if (QFileInfo(info.absolutePath()).canonicalFilePath() != QFileInfo(wikisDir()).canonicalFilePath()) return false;
  return QDir(dir).removeRecursively();
}

bool WikiStore::deletePageFile(const QString& path) {
  const QFileInfo info(path);
  if (!info.fileName().endsWith(QStringLiteral(".md"))) return false;
  if (info.isSymLink() || !info.isFile()) return false;
  // Pages live one level down: wikis/<wiki>/<page>.md.
  const QString wikiFolder = QFileInfo(info.absolutePath()).canonicalFilePath();
  const QString base = QFileInfo(wikisDir()).canonicalFilePath();
  if (wikiFolder.isEmpty() || base.isEmpty() || QFileInfo(wikiFolder).absolutePath() != base) return false;
  if (!QFile::remove(info.absoluteFilePath())) return false;
  // The record goes with the page, so a new file of that name starts as nobody's.
  auto written = writtenTitles(info.absolutePath());
  if (written.remove(info.fileName()) > 0) saveWrittenTitles(info.absolutePath(), written);
  return true;
}

bool WikiStore::deletePage(const QString& wiki, const QString& title) {
  const auto path = pageFile(wiki, title);
  return path && deletePageFile(*path);
}

std::vector<WikiLink> WikiStore::graph(const QString& wiki) const {
  const auto all = pages(wiki);
  // A link resolves when a page's title has its slug; it reaches the page of its exact title
  // first, then of its title in any case, then the first of that slug: "C" and "C++" share
  // a slug but are two pages.
  const auto reach = [&all](const QString& link) -> const WikiPage* {
    const QString to = nfc(link);
    const QString key = slug(to);
    const WikiPage* bySlug = nullptr;
    const WikiPage* byCase = nullptr;
    for (const WikiPage& p : all) {
      if (slug(p.title) != key) continue;
      const QString title = nfc(p.title);
      if (title == to) return &p;
      if (!byCase && title.toLower() == to.toLower()) byCase = &p;
      if (!bySlug) bySlug = &p;
    }
    return byCase ? byCase : bySlug;
  };
  std::vector<WikiLink> out;
  for (const WikiPage& p : all)
    for (const QString& to : extractLinks(p.content)) {
      const WikiPage* target = reach(to);
      out.push_back(
          {p.title, to, target != nullptr, target ? target->title : QString(), target ? target->path : QString()});
    }
  return out;
}

QStringList WikiStore::orphanLinks(const QString& wiki) const {
  std::set<QString> out;
  for (const WikiLink& l : graph(wiki))
    if (!l.resolved) out.insert(l.to);
  return QStringList(out.begin(), out.end());
}

}  // namespace corvelle::app
