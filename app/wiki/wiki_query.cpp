#include "wiki/wiki_query.h"

namespace corvelle::app {

QString wikiSortOrderName(WikiSortOrder order) {
  switch (order) {
    case WikiSortOrder::oldestFirst:
      return QStringLiteral("oldestFirst");
    case WikiSortOrder::nameAsc:
      return QStringLiteral("nameAsc");
    case WikiSortOrder::recentlyUpdated:
      break;
  }
  return QStringLiteral("recentlyUpdated");
}

WikiSortOrder wikiSortOrderFromName(const QString& name) {
  if (name == QLatin1String("oldestFirst")) return WikiSortOrder::oldestFirst;
  if (name == QLatin1String("nameAsc")) return WikiSortOrder::nameAsc;
  return WikiSortOrder::recentlyUpdated;
}

int compareWikiKeys(const WikiSortKey& a, const WikiSortKey& b, WikiSortOrder order) {
  if (order != WikiSortOrder::nameAsc && (a.time || b.time)) {
    if (!a.time) return 1;
    if (!b.time) return -1;
    if (*a.time != *b.time) {
      const bool aFirst = order == WikiSortOrder::recentlyUpdated ? *a.time > *b.time : *a.time < *b.time;
      return aFirst ? -1 : 1;
    }
  }
  return QString::compare(a.name.toLower(), b.name.toLower(), Qt::CaseSensitive);
}

bool wikiWithinFilter(const std::optional<QDateTime>& time, WikiDateFilter filter, const QDateTime& now) {
  if (filter == WikiDateFilter::anyTime) return true;
  if (!time) return false;
  switch (filter) {
    case WikiDateFilter::today:
      return time->date() == now.date();
    case WikiDateFilter::last7Days:
      return *time >= now.addSecs(-604800);
    case WikiDateFilter::last30Days:
      return *time >= now.addSecs(-2592000);
    case WikiDateFilter::anyTime:
      break;
  }
  return true;
}

bool wikiMatches(const QString& query, const QString& content, const QString& title) {
  const QString q = query.trimmed().toLower();
  return q.isEmpty() || title.toLower().contains(q) || content.toLower().contains(q);
}

QString wikiRelativeTime(const QDateTime& time, const QDateTime& now) {
  const qint64 s = time.secsTo(now);
  if (s < 60) return QStringLiteral("just now");
  if (s < 3600) return QStringLiteral("%1m").arg(s / 60);
  if (s < 86400) return QStringLiteral("%1h").arg(s / 3600);
  if (s < 7 * 86400) return QStringLiteral("%1d").arg(s / 86400);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QDate d = time.date();
  QString out = QStringLiteral("%1 %2").arg(d.day()).arg(QLatin1String(kMonths[d.month() - 1]));
  if (d.year() != now.date().year()) out += QStringLiteral(" %1").arg(d.year());
  return out;
}

}  // namespace corvelle::app
