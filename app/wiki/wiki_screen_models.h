#pragma once

#include "wiki/wiki_query.h"
#include "wiki/wiki_store.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace corvelle::app {

// Asks the person before a delete: (title, body) → true only for "Delete".
using WikiConfirm = std::function<QCoro::Task<bool>(QString title, QString body)>;

// The wiki list screen's state: the wikis of the workspace, the page index for searching
// (read once per load, at the first non-empty query), order and date filter. Emits changed()
// after every change the screen shows.
class WikiListModel : public QObject {
  Q_OBJECT
 public:
  enum class View { loading, loadFailed, empty, entries, searchFailed, hits, noMatch };

  explicit WikiListModel(QObject* parent = nullptr);

  // Where the wikis live; by default the assistant's workspace folder.
  std::function<QCoro::Task<QString>()> workspace;
  WikiConfirm confirm;
  std::function<void(const QString&)> notice;

  // Reads the wikis and the stored order again; what is shown stays until it finishes.
  QCoro::Task<> load();
  void setQuery(const QString& query);
  void setOrder(WikiSortOrder order);
  void setFilter(WikiDateFilter filter);
  // Asks, deletes the listed folder and loads again; a delete that fails is reported.
  QCoro::Task<bool> deleteWiki(WikiEntry entry);

  View view(const QDateTime& now) const;
  std::vector<WikiEntry> visibleEntries(const QDateTime& now) const;
  std::vector<WikiPageInWiki> hits(const QDateTime& now) const;

  const std::optional<WikiStore>& store() const { return _store; }
  const QString& query() const { return _query; }
  WikiSortOrder order() const { return _order; }
  WikiDateFilter filter() const { return _filter; }
  bool loading() const { return _loading; }
  int indexReads() const { return _indexReads; }

 Q_SIGNALS:
  void changed();

 private:
  std::optional<WikiStore> _store;
  std::vector<WikiEntry> _entries;
  std::optional<std::vector<WikiPageInWiki>> _index;
  bool _indexStarted = false;
  bool _loadFailed = false;
  bool _searchFailed = false;
  bool _loading = true;
  QString _query;
  WikiSortOrder _order = WikiSortOrder::recentlyUpdated;
  WikiDateFilter _filter = WikiDateFilter::anyTime;
  int _indexReads = 0;
};

// One wiki's pages screen: its pages, links and unwritten targets, the list or graph mode,
// search, order and filter, opening pages by title and the guarded deletes.
class WikiPagesModel : public QObject {
  Q_OBJECT
 public:
  enum class View { loading, loadFailed, graph, list, noMatch };

  WikiPagesModel(WikiStore store, QString wiki, QObject* parent = nullptr);

  WikiConfirm confirm;
  std::function<void(const QString&)> notice;

  void load();
  void setQuery(const QString& query);
  void setOrder(WikiSortOrder order);
  void setFilter(WikiDateFilter filter);
  void setGraphMode(bool on);

  // The page of that title, or none after telling the person it is not written yet.
  std::optional<WikiPage> open(const QString& title);
  // Ask, delete that page's own file, load again. False when canceled or when it failed.
  QCoro::Task<bool> deletePage(WikiPage page);
  // True once the wiki's folder is gone (the screen then closes).
  QCoro::Task<bool> deleteWiki();

  View view(const QDateTime& now) const;
  std::vector<WikiPage> visiblePages(const QDateTime& now) const;
  // "3 links · 5m" for a page row.
  static QString pageSubtitle(const WikiPage& page, const QDateTime& now);

  const WikiStore& store() const { return _store; }
  const QString& wiki() const { return _wiki; }
  const std::vector<WikiPage>& pages() const { return _pages; }
  const std::vector<WikiLink>& links() const { return _links; }
  const QStringList& orphans() const { return _orphans; }
  const QString& query() const { return _query; }
  WikiSortOrder order() const { return _order; }
  WikiDateFilter filter() const { return _filter; }
  bool graphMode() const { return _graph; }

 Q_SIGNALS:
  void changed();

 private:
  void say(const QString& text);

  WikiStore _store;
  QString _wiki;
  std::vector<WikiPage> _pages;
  std::vector<WikiLink> _links;
  QStringList _orphans;
  bool _loading = true;
  bool _loadFailed = false;
  bool _graph = false;
  QString _query;
  WikiSortOrder _order = WikiSortOrder::recentlyUpdated;
  WikiDateFilter _filter = WikiDateFilter::anyTime;
};

// "3 pages · 5m" for a wiki row; "one"/"other" for a count.
QString wikiEntrySubtitle(const WikiEntry& entry, const QDateTime& now);
QString wikiCountForm(qint64 count);
QString wikiSortOrderLabel(WikiSortOrder order);
QString wikiDateFilterLabel(WikiDateFilter filter);

}  // namespace corvelle::app
