/*
 * Orders, filters and searches wiki items, and writes their ages and counts for the interface
 * language. Nothing is kept between calls; what depends on the current time takes it as `now`, so
 * a caller can judge a whole list against one moment. The wording and digits come from the current
 * localization.
 */
#include "wiki/wiki_query.h"

#include "l10n/localization.h"

namespace corvelle::app {

// storeOrder writes these strings to the preferences, so after a rename a saved choice would read
// back as recentlyUpdated.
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
    // These checks come before the direction is looked at, so undated items go last in oldestFirst
    // too. Equal times, or two missing ones, fall through to the names.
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
      // A calendar day, not 24 hours: at 00:10 a page changed at 23:50 is already out. The two
      // ranges below roll back in seconds from `now` and have no upper bound, so a later time
      // passes them.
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
  // The query is one substring, inner spaces included: "foo bar" does not find "bar foo".
  return q.isEmpty() || title.toLower().contains(q) || content.toLower().contains(q);
}

QString wikiRelativeTime(const QDateTime& time, const QDateTime& now) {
  const auto& l = AppLocalizations::current();
  const qint64 s = time.secsTo(now);
  // A time after `now` gives a negative count and also lands here. The divisions below drop the
  // remainder: 3599 seconds is 59 minutes, 3600 is 1 hour.
  if (s < 60) return l.polishWikiJustNow();
  if (s < 3600) return wikiDigits(l.polishWikiMinutesShort(s / 60));
  if (s < 86400) return wikiDigits(l.polishWikiHoursShort(s / 3600));
  if (s < 7 * 86400) return wikiDigits(l.polishWikiDaysShort(s / 86400));
  // Month names and digits from the interface's locale, the order from its catalogue. English
  // keeps the plain three-letter months whatever the region ("Sep", where British reads "Sept").
  const QDate d = time.date();
  const QString pattern = d.year() == now.date().year() ? l.polishWikiDateThisYear() : l.polishWikiDateOtherYear();
  const QLocale ui = Localization::instance().locale();
  const QLocale months = ui.language() == QLocale::English ? QLocale(QLocale::English, QLocale::UnitedStates) : ui;
  return months.toString(d, pattern);
}

QString wikiDigits(const QString& text) {
  const QString zero = Localization::instance().locale().zeroDigit();
  if (zero.isEmpty() || zero == QLatin1String("0")) return text;
  // The zero may lie outside the basic plane: keep it as a code point and count up from it.
  const char32_t base = zero.toUcs4().value(0);
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    // With a zero of U+0660, '3' becomes U+0663. Other units are copied one by one, so surrogate
    // pairs come through whole.
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
      const char32_t digit = base + char32_t(c.unicode() - u'0');
      out += QString::fromUcs4(&digit, 1);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace corvelle::app
