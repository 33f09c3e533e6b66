#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvelle::app {

enum class WikiSortOrder { recentlyUpdated, oldestFirst, nameAsc };
enum class WikiDateFilter { anyTime, today, last7Days, last30Days };

// The stored name of an order ("recentlyUpdated"), and back; an unknown name is recentlyUpdated.
QString wikiSortOrderName(WikiSortOrder order);
WikiSortOrder wikiSortOrderFromName(const QString& name);

struct WikiSortKey {
  QString name;
  std::optional<QDateTime> time;
};

// Negative, zero or positive. By time (items without one last) then by lower-cased name.
int compareWikiKeys(const WikiSortKey& a, const WikiSortKey& b, WikiSortOrder order);
bool wikiWithinFilter(const std::optional<QDateTime>& time, WikiDateFilter filter, const QDateTime& now);
// True for an empty (trimmed) query, or one found in the lower-cased title or content.
bool wikiMatches(const QString& query, const QString& content, const QString& title);
// "just now", "5m", "3h", "6d", then "5 Mar", or "5 Mar 2023" in another year (English; the
// interface language otherwise).
QString wikiRelativeTime(const QDateTime& time, const QDateTime& now);
// `text` with its ASCII digits written in the interface locale's digits (Arabic-Indic in
// Arabic, Extended Arabic-Indic in Persian), so counts read like the dates beside them.
QString wikiDigits(const QString& text);

}  // namespace corvelle::app
