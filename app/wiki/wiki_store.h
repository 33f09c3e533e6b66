#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

namespace corvelle::app {

class WikiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WikiPage {
  QString title;
  QString path;
  QString content;
  std::optional<QDateTime> modified;
};

struct WikiLink {
  QString from;
  QString to;
  bool resolved = false;
  QString toTitle;  // the title of the page it reaches, when resolved
  QString toFile;   // and that page's file: pages are told apart by file, never by slug
};

struct WikiEntry {
  QString name;
  int pageCount = 0;
  std::optional<QDateTime> lastModified;
};

struct WikiPageInWiki {
  WikiPage page;
  QString wiki;
};

// Wikis are folders of Markdown pages under <root>/wikis, one page a file, linked by
// "[[title]]". Nothing is cached: every answer is read from disk. Listings never follow
// symbolic links, writes replace files whole, and deletes touch only paths inside "wikis".
// Calls are synchronous and belong on the UI thread.
class WikiStore {
 public:
  explicit WikiStore(QString root);

  const QString& root() const { return _root; }
  QString wikisDir() const;

  // Folder and file names: lower-cased letters, digits and marks of any script with "-"
  // between words; never a separator or a dot, never empty ("untitled").
  static QString slug(const QString& text);
  // The slug without "-": "My Page", "my_page" and "MyPage" share it.
  static QString looseKey(const QString& text);
  // Two titles name the same page when they differ only in case, blanks, "_" and "-".
  static bool sameTitle(const QString& a, const QString& b);
  static QString titleOf(const QString& content, const QString& fallback);
  static QStringList extractLinks(const QString& markdown);
  // "[[target]]": the captured target is group 1 (untrimmed).
  static const QString& linkPattern();

  QStringList listWikis() const;
  std::vector<WikiEntry> entries() const;
  // Reads a folder listed by listWikis as it is named; any other name goes through slug.
  std::vector<WikiPage> pages(const QString& wiki) const;
  std::vector<WikiPageInWiki> allPages() const;
  std::optional<WikiPage> page(const QString& wiki, const QString& title) const;
  WikiPage writePage(const QString& wiki, const QString& title, const QString& content);
  void createWiki(const QString& wiki);
  // `wiki` is either a folder name as listWikis reports it (deleted exactly as listed) or a
  // name as typed, which goes through slug; a name the slug empties deletes nothing.
  bool deleteWiki(const QString& wiki);
  // Deletes the page file at `path` (WikiPage::path) when it is a page inside "wikis".
  bool deletePageFile(const QString& path);
  // Finds the page by title first; false when no page file matches.
  bool deletePage(const QString& wiki, const QString& title);
  std::vector<WikiLink> graph(const QString& wiki) const;
  QStringList orphanLinks(const QString& wiki) const;

  QString wikiDir(const QString& wiki) const;
  std::optional<QString> pageFile(const QString& wiki, const QString& title) const;

 private:
  bool insideWikis(const QString& path) const;
  // The folder read for `wiki`: a listed folder name as it is, else the slug's folder, so a
  // wiki made outside the app ("Old Notes") opens its own pages, never those of "old-notes".
  QString readDir(const QString& wiki) const;
  QString _root;
};

}  // namespace corvelle::app
