/*
 * Holds the state behind two wiki views: the list of wikis with a search through their pages, and
 * a single wiki with its pages, links and orphans. In both models load() reads the store into
 * members, the setters change a member and emit changed, and the const methods filter and sort
 * those members on demand for the `now` they get. The sort order is shared through the
 * preferences: either model saves it, and the other picks it up at its next load. Deletions wait
 * for a confirmation before they touch the store.
 */
#include "wiki/wiki_screen_models.h"

#include "agents/tools/orvik_workspace.h"
#include "l10n/localization.h"
#include "platform/preferences.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>

namespace corvelle::app {

namespace {

const QString kSortOrderKey = QStringLiteral("wiki_sort_order");

const AppLocalizations& texts() { return AppLocalizations::current(); }

WikiSortOrder storedOrder() {
  return wikiSortOrderFromName(platform::Preferences::instance().getString(kSortOrderKey, QString()));
}

void storeOrder(WikiSortOrder order) {
  platform::Preferences::instance().setString(kSortOrderKey, wikiSortOrderName(order));
}

// A confirmation that was never wired in deletes nothing. Arguments by value: the screen
// (and its hook) may close while the question is open.
QCoro::Task<bool> ask(WikiConfirm confirm, QString title, QString body) {
  if (!confirm) co_return false;
  auto answer = confirm(title, body);
  co_return co_await std::move(answer);
}

// "Delete “name” and its 3 pages?" with the count in the interface's digits and the name as
// it was written (its own digits kept).
QString deleteWikiBody(const QString& name, qint64 count) {
  // U+FFFC stands in for the name while wikiDigits runs, and the name goes in afterwards. Put in
  // earlier, "Plan 2024" would have its digits converted along with the count.
  const QChar slot(0xFFFC);
  return wikiDigits(texts().wikiDeleteWikiBody(QString(slot), count, wikiCountForm(count))).replace(slot, name);
}

}  // namespace

// Just two forms are told apart: 0 and 2 both give "other".
QString wikiCountForm(qint64 count) { return count == 1 ? QStringLiteral("one") : QStringLiteral("other"); }

QString wikiEntrySubtitle(const WikiEntry& entry, const QDateTime& now) {
  QString text = wikiDigits(texts().wikiPageCount(entry.pageCount, wikiCountForm(entry.pageCount)));
  // wikiRelativeTime converts its own digits, so only the count above needs wikiDigits.
  if (entry.lastModified) text += QStringLiteral(" · ") + wikiRelativeTime(*entry.lastModified, now);
  return text;
}

QString wikiSortOrderLabel(WikiSortOrder order) {
  switch (order) {
    case WikiSortOrder::recentlyUpdated:
      return texts().wikiSortRecent();
    case WikiSortOrder::oldestFirst:
      return texts().wikiSortOldest();
    case WikiSortOrder::nameAsc:
      return texts().wikiSortName();
  }
  return {};
}

QString wikiDateFilterLabel(WikiDateFilter filter) {
  switch (filter) {
    case WikiDateFilter::anyTime:
      return texts().wikiFilterAny();
    case WikiDateFilter::today:
      return texts().wikiFilterToday();
    case WikiDateFilter::last7Days:
      return texts().wikiFilter7Days();
    case WikiDateFilter::last30Days:
      return texts().wikiFilter30Days();
  }
  return {};
}

// ---- the list ----

WikiListModel::WikiListModel(QObject* parent) : QObject(parent) {
  // load() calls this on each run, so a replacement takes effect at the next load.
  workspace = [] { return OrvikWorkspace::directory(); };
}

QCoro::Task<> WikiListModel::load() {
  // The model may be destroyed while the folder is awaited, so results gather in locals and
  // members are set only once `self` has been checked. This also keeps the former entries when a
  // read throws.
  QPointer<WikiListModel> self(this);
  std::optional<WikiStore> store;
  std::vector<WikiEntry> entries;
  WikiSortOrder order = WikiSortOrder::recentlyUpdated;
  bool failed = false;
  try {
    auto folder = workspace();
    const QString root = co_await std::move(folder);
    if (!self) co_return;
    store.emplace(root);
    entries = store->entries();
    order = storedOrder();
  } catch (const std::exception& e) {
    qWarning().noquote() << "Wiki list: could not read the wikis:" << e.what();
    failed = true;
  }
  // Needed besides the check in the try block: an exception from the awaited folder skips that one
  // and arrives here, perhaps with the model gone.
  if (!self) co_return;
  if (failed) {
    _loadFailed = true;
    _loading = false;
    Q_EMIT changed();
    co_return;
  }
  _store = std::move(store);
  _entries = std::move(entries);
  // The index holds pages read through the former store. Dropping it and clearing _indexStarted
  // makes the next non-blank query read them again, for example after a deletion.
  _index.reset();
  _indexStarted = false;
  _loadFailed = false;
  _searchFailed = false;
  _order = order;
  _loading = false;
  Q_EMIT changed();
  // A query typed before this load finished still needs its index.
  if (!_query.trimmed().isEmpty()) setQuery(_query);
}

void WikiListModel::setQuery(const QString& query) {
  _query = query;
  // Pages are read only when a non-blank query needs them; once that has succeeded, later queries
  // just filter the index in hits(). Before the first load there is no store, so the query is
  // merely kept and load() comes back here with it.
  if (!_query.trimmed().isEmpty() && !_indexStarted && _store) {
    _indexStarted = true;
    ++_indexReads;
    try {
      _index = _store->allPages();
    } catch (const std::exception& e) {
      qWarning().noquote() << "Wiki list: could not read the pages for searching:" << e.what();
      _indexStarted = false;
      _searchFailed = true;
    }
  }
  Q_EMIT changed();
}

void WikiListModel::setOrder(WikiSortOrder order) {
  _order = order;
  Q_EMIT changed();
  storeOrder(order);
}

void WikiListModel::setFilter(WikiDateFilter filter) {
  // Unlike the order, the filter is not stored; it lives in this model and a reload leaves it as
  // it is.
  _filter = filter;
  Q_EMIT changed();
}

// The entry is taken by value because _entries may be replaced while the question is open.
QCoro::Task<bool> WikiListModel::deleteWiki(WikiEntry entry) {
  QPointer<WikiListModel> self(this);
  auto asking = ask(confirm, texts().wikiDeleteWikiQuestion(), deleteWikiBody(entry.name, entry.pageCount));
  const bool yes = co_await std::move(asking);
  // `self` must be tested before _store, which is a member of the model that may be gone.
  if (!yes || !self || !_store) co_return false;
  bool deleted = false;
  try {
    deleted = _store->deleteWiki(entry.name);
  } catch (const std::exception& e) {
    qWarning().noquote() << "Wiki list: delete failed:" << e.what();
  }
  // A store that returns false and one that throws end in the same notice, and the list is read
  // again in either case.
  if (!deleted && notice) notice(texts().wikiDeleteFailed(entry.name));
  auto reload = load();
  // Past this await only the local result is used, as the model may be destroyed during the
  // reload.
  co_await std::move(reload);
  co_return deleted;
}

// load() does not set _loading back to true, so a reload leaves the current view up until it ends.
// Without a query, `empty` means there are no wikis at all and `noMatch` that the date filter
// removed them; with a query, the pages decide and the list of wikis plays no part.
WikiListModel::View WikiListModel::view(const QDateTime& now) const {
  if (_loading) return View::loading;
  if (_loadFailed) return View::loadFailed;
  if (_query.trimmed().isEmpty()) {
    if (_entries.empty()) return View::empty;
    return visibleEntries(now).empty() ? View::noMatch : View::entries;
  }
  if (_searchFailed) return View::searchFailed;
  return hits(now).empty() ? View::noMatch : View::hits;
}

std::vector<WikiEntry> WikiListModel::visibleEntries(const QDateTime& now) const {
  std::vector<WikiEntry> out;
  for (const WikiEntry& e : _entries)
    if (wikiWithinFilter(e.lastModified, _filter, now)) out.push_back(e);
  // Entries that compare equal keep the order the store gave them.
  std::stable_sort(out.begin(), out.end(), [this](const WikiEntry& a, const WikiEntry& b) {
    return compareWikiKeys({a.name, a.lastModified}, {b.name, b.lastModified}, _order) < 0;
  });
  return out;
}

std::vector<WikiPageInWiki> WikiListModel::hits(const QDateTime& now) const {
  std::vector<WikiPageInWiki> out;
  if (!_index) return out;  // still loading
  for (const WikiPageInWiki& hit : *_index)
    if (wikiMatches(_query, hit.page.content, hit.page.title) && wikiWithinFilter(hit.page.modified, _filter, now))
      out.push_back(hit);
  std::stable_sort(out.begin(), out.end(), [this](const WikiPageInWiki& a, const WikiPageInWiki& b) {
    // Hits are ordered by each page's own title and time across the wikis, so pages of one wiki
    // need not stay together.
    return compareWikiKeys({a.page.title, a.page.modified}, {b.page.title, b.page.modified}, _order) < 0;
  });
  return out;
}

// ---- one wiki ----

WikiPagesModel::WikiPagesModel(WikiStore store, QString wiki, QObject* parent)
    : QObject(parent), _store(std::move(store)), _wiki(std::move(wiki)) {}

void WikiPagesModel::say(const QString& text) {
  // Without a `notice` hook the message is dropped.
  if (notice) notice(text);
}

void WikiPagesModel::load() {
  try {
    // The reads all finish before a member is assigned. If orphanLinks throws, the former pages
    // and links both stay, rather than new pages beside old links.
    auto pages = _store.pages(_wiki);
    auto links = _store.graph(_wiki);
    auto orphans = _store.orphanLinks(_wiki);
    // The sort is case-sensitive: "Zoo" comes before "apple".
    orphans.sort();
    const WikiSortOrder order = storedOrder();
    _pages = std::move(pages);
    _links = std::move(links);
    _orphans = std::move(orphans);
    _order = order;
    _loadFailed = false;
  } catch (const std::exception& e) {
    qWarning().noquote() << "Wiki pages: could not read" << _wiki << ":" << e.what();
    _loadFailed = true;
  }
  _loading = false;
  Q_EMIT changed();
}

void WikiPagesModel::setQuery(const QString& query) {
  _query = query;
  Q_EMIT changed();
}

void WikiPagesModel::setOrder(WikiSortOrder order) {
  _order = order;
  Q_EMIT changed();
  storeOrder(order);
}

void WikiPagesModel::setFilter(WikiDateFilter filter) {
  _filter = filter;
  Q_EMIT changed();
}

void WikiPagesModel::setGraphMode(bool on) {
  _graph = on;
  Q_EMIT changed();
}

std::optional<WikiPage> WikiPagesModel::open(const QString& title) {
  std::optional<WikiPage> found;
  try {
    // Asks the store and not _pages. A missing page and a failed read both return nothing and give
    // the same notice.
    found = _store.page(_wiki, title);
  } catch (const std::exception&) {
    found.reset();  // removed between the lookup and the read
  }
  if (!found) say(texts().wikiPageNotWritten(title));
  return found;
}

QCoro::Task<bool> WikiPagesModel::deletePage(WikiPage page) {
  QPointer<WikiPagesModel> self(this);
  auto asking = ask(confirm, texts().wikiDeletePageQuestion(), texts().wikiDeletePageBody(page.title));
  const bool yes = co_await std::move(asking);
  if (!yes || !self) co_return false;
  bool deleted = false;
  try {
    // The listed file itself: a lookup by title again could pick another page.
    deleted = _store.deletePageFile(page.path);
  } catch (const std::exception& e) {
    qWarning().noquote() << "Wiki pages: delete failed:" << e.what();
  }
  if (!deleted) say(texts().wikiDeleteFailed(page.title));
  // Links and orphans depend on the pages, so everything is read again, even after a failure, when
  // the list may no longer match the disk.
  load();
  co_return deleted;
}

QCoro::Task<bool> WikiPagesModel::deleteWiki() {
  QPointer<WikiPagesModel> self(this);
  // The question names the count from the last load; the store is not asked again.
  const qint64 n = qint64(_pages.size());
  auto asking = ask(confirm, texts().wikiDeleteWikiQuestion(), deleteWikiBody(_wiki, n));
  const bool yes = co_await std::move(asking);
  if (!yes || !self) co_return false;
  bool deleted = false;
  try {
    deleted = _store.deleteWiki(_wiki);
  } catch (const std::exception& e) {
    qWarning().noquote() << "Wiki pages: delete failed:" << e.what();
  }
  // On success the model neither reloads nor emits changed, so the caller has to act on the
  // returned true.
  if (!deleted) {
    say(texts().wikiDeleteFailed(_wiki));
    load();
  }
  co_return deleted;
}

WikiPagesModel::View WikiPagesModel::view(const QDateTime& now) const {
  if (_loading) return View::loading;
  if (_loadFailed) return View::loadFailed;
  // The graph comes before the match test, so a query or date filter cannot turn it into noMatch.
  if (_graph) return View::graph;
  // Orphans are not filtered: with one missing target, a query that matches no page still gives
  // the list.
  return visiblePages(now).empty() && _orphans.isEmpty() ? View::noMatch : View::list;
}

std::vector<WikiPage> WikiPagesModel::visiblePages(const QDateTime& now) const {
  std::vector<WikiPage> out;
  for (const WikiPage& p : _pages)
    if (wikiMatches(_query, p.content, p.title) && wikiWithinFilter(p.modified, _filter, now)) out.push_back(p);
  std::stable_sort(out.begin(), out.end(), [this](const WikiPage& a, const WikiPage& b) {
    return compareWikiKeys({a.title, a.modified}, {b.title, b.modified}, _order) < 0;
  });
  return out;
}

QString WikiPagesModel::pageSubtitle(const WikiPage& page, const QDateTime& now) {
  // The links are counted from the page's own text, so this needs nothing from a loaded model.
  const qint64 n = WikiStore::extractLinks(page.content).size();
  QString text = wikiDigits(texts().wikiLinkCount(n, wikiCountForm(n)));
  if (page.modified) text += QStringLiteral(" · ") + wikiRelativeTime(*page.modified, now);
  return text;
}

}  // namespace corvelle::app
