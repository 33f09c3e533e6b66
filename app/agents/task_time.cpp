/*
 * Turns times into the short texts of the task lists and sorts tasks under day headings, with
 * wording from the localization and field order from the default locale. The locale's own date and
 * time formats are cut into tokens, stripped of unwanted fields and joined again, and
 * taskTimeLabel prints with the result. Ages and day groups are measured against the `now` passed
 * in, and nothing is kept between calls apart from constant statics.
 */
#include "agents/task_time.h"

#include "agents/model/agent_model_ref.h"
#include "chat_store/chat_time.h"
#include "l10n/localization.h"
#include "model_library/model_family_icons.h"

#include <QLocale>
#include <QRegularExpression>

namespace corvelle::app {

namespace {

const AppLocalizations& l10n() { return AppLocalizations::current(); }

// A Qt date or time format cut into its fields ("yyyy", "MMM", "h", "AP") and the literal text
// between them (quoted parts kept with their quotes).
struct FormatToken {
  bool field = false;
  QString text;
};

// Scans left to right so that joining the token texts gives the format back unchanged. A run of
// one letter is a field, A or a takes a following P or p with it, and neighbouring literals merge
// into one token. "h:mm AP" becomes h, ":", mm, " ", AP.
QList<FormatToken> tokenize(const QString& format) {
  static const QString fieldLetters = QStringLiteral("dMyhHmszapAPt");
  QList<FormatToken> tokens;
  auto literal = [&tokens](const QString& text) {
    if (!tokens.isEmpty() && !tokens.last().field)
      tokens.last().text += text;
    else
      tokens.append({false, text});
  };
  for (qsizetype i = 0; i < format.size();) {
    const QChar c = format[i];
    if (c == u'\'') {
      qsizetype j = i + 1;
      while (j < format.size()) {
        // A doubled quote inside quoted text stands for one quote character and does not end the
        // part, so both are skipped.
        if (format[j] == u'\'' && j + 1 < format.size() && format[j + 1] == u'\'') {
          j += 2;
          continue;
        }
        if (format[j] == u'\'') break;
        ++j;
      }
      literal(format.mid(i, j - i + 1));
      i = j + 1;
      continue;
    }
    if (!fieldLetters.contains(c)) {
      literal(QString(c));
      ++i;
      continue;
    }
    qsizetype j = i + 1;
    if ((c == u'A' || c == u'a') && j < format.size() && (format[j] == u'P' || format[j] == u'p'))
      ++j;
    else
      while (j < format.size() && format[j] == c) ++j;
    tokens.append({true, format.mid(i, j - i)});
    i = j;
  }
  return tokens;
}

// The year and day units of the CJK formats stay with their field, not with what is dropped.
bool holdsUnit(const QString& literal) {
  for (const QChar c : literal)
    if (c == u'月' || c == u'日' || c == u'월' || c == u'일') return true;
  return false;
}

bool isYearUnit(const QString& literal) {
  const QString t = literal.trimmed();
  return t.startsWith(u'年') || t.startsWith(u'년');
}

// Drops the fields `drop` names together with the separator that went with each.
QString withoutFields(const QString& format, const std::function<bool(const QString&)>& drop) {
  QList<FormatToken> tokens = tokenize(format);
  for (qsizetype i = 0; i < tokens.size();) {
    if (!tokens[i].field || !drop(tokens[i].text)) {
      ++i;
      continue;
    }
    const bool year = tokens[i].text.startsWith(u'y');
    tokens.removeAt(i);
    // The separator after a dropped field goes with it, else the one before, unless it carries a
    // month or day unit. From "dddd, MMMM d, yyyy" the weekday takes the comma after it and the
    // year the comma before it, leaving "MMMM d"; in "yyyy年M月d日dddd" the 日 stays.
    if (i < tokens.size() && !tokens[i].field && (!holdsUnit(tokens[i].text) || (year && isYearUnit(tokens[i].text)))) {
      tokens.removeAt(i);
    } else if (i > 0 && !tokens[i - 1].field && !holdsUnit(tokens[i - 1].text)) {
      tokens.removeAt(i - 1);
      --i;
    }
  }
  QString out;
  for (const auto& token : tokens) out += token.text;
  // What is left of a separator at either end.
  static const QString edges = QStringLiteral(" ,،.\u00a0\u202f-/");
  while (!out.isEmpty() && edges.contains(out.front()) && !out.startsWith(u'\'')) out.remove(0, 1);
  while (!out.isEmpty() && edges.contains(out.back()) && !out.endsWith(QStringLiteral("'"))) out.chop(1);
  return out;
}

qint64 wholeSeconds(const QDateTime& from, const QDateTime& to) { return from.secsTo(to); }

}  // namespace

QString formatDuration(qint64 seconds) {
  if (seconds < 60) return l10n().agentsDurationUnderMinute();
  const qint64 minutes = seconds / 60;
  const qint64 hours = minutes / 60;
  const QLocale locale;
  if (hours == 0) return l10n().agentsDurationMinutes(locale.toString(minutes));
  return l10n().agentsDurationHours(locale.toString(hours), locale.toString(minutes % 60));
}

QString formatDuration(const AgentTime& from, const AgentTime& to) {
  // Whole-number division drops the fraction, so 59,999,999 microseconds count as 59 seconds and
  // still read as under a minute.
  return formatDuration((to.microsSinceEpoch() - from.microsSinceEpoch()) / 1'000'000);
}

QString relativeTime(const QDateTime& time, const QDateTime& now) {
  // A time later than `now` gives a negative span and reads as just now. Units are cut, not
  // rounded: 119 seconds is 1 minute, 47 hours is 1 day.
  const qint64 seconds = wholeSeconds(time, now);
  const QLocale locale;
  if (seconds < 60) return l10n().agentsJustNow();
  const qint64 minutes = seconds / 60;
  if (minutes < 60) return l10n().agentsMinutesAgo(locale.toString(minutes));
  const qint64 hours = minutes / 60;
  if (hours >= 24) return l10n().agentsDaysAgo(locale.toString(hours / 24));
  return l10n().agentsHoursAgo(locale.toString(hours));
}

QString localeHourMinuteFormat(const QLocale& locale) {
  // The AM/PM mark, time zone, seconds and fractions go, so "h:mm:ss AP" is cut to "h:mm" and then
  // becomes "HH:mm".
  QString format = withoutFields(locale.timeFormat(QLocale::ShortFormat), [](const QString& field) {
    return field.startsWith(u'a') || field.startsWith(u'A') || field.startsWith(u't') || field.startsWith(u's') ||
           field.startsWith(u'z');
  });
  // A 12-hour clock's hours become the 24-hour clock's, two digits as that clock is written.
  static const QRegularExpression twelveHour(QStringLiteral("h+"));
  format.replace(twelveHour, QStringLiteral("HH"));
  return format.isEmpty() ? QStringLiteral("HH:mm") : format;
}

QString localeMonthDayFormat(const QLocale& locale) {
  // Weekday names are matched by their exact text because d and dd, the day of the month, start
  // with the same letter.
  QString format = withoutFields(locale.dateFormat(QLocale::LongFormat), [](const QString& field) {
    return field.startsWith(u'y') || field == QLatin1String("ddd") || field == QLatin1String("dddd");
  });
  format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return format.isEmpty() ? QStringLiteral("d MMM") : format;
}

QString taskTimeLabel(const QDateTime& createdAt, const QDateTime& now) {
  const QLocale locale;
  const QDateTime local = createdAt.toLocalTime();
  const qint64 days = calendarDaysBetween(createdAt, now);
  if (days <= 1) return locale.toString(local.time(), localeHourMinuteFormat(locale));
  // The weekday stops at six days back because a seventh would repeat today's own name.
  if (days <= 6) return locale.dayName(local.date().dayOfWeek(), QLocale::ShortFormat);
  return locale.toString(local.date(), localeMonthDayFormat(locale));
}

QList<TaskListEntry> groupTasksByDay(const QList<AgentTask>& tasks, const QDateTime& now) {
  QList<TaskListEntry> out;
  QString last;
  for (const auto& task : tasks) {
    const qint64 days = calendarDaysBetween(task.createdAt.local, now);
    const QString label = days <= 0   ? l10n().agentsGroupToday()
                          : days == 1 ? l10n().agentsGroupYesterday()
                          : days <= 6 ? l10n().agentsGroupThisWeek()
                                      : l10n().agentsGroupEarlier();
    // Headings are compared by text with the last one written, so a run of tasks shares one, and a
    // list that is not in date order can show the same heading again.
    if (label != last) {
      out.append(label);
      last = label;
    }
    out.append(task);
  }
  return out;
}

QList<TaskGroup> archiveGroups(const QList<AgentTask>& tasks, const QDateTime& now) {
  const QDateTime today = now.toLocalTime().date().startOfDay();
  // Ordered from newest to oldest because the loop below takes the first bound a task reaches: one
  // from yesterday noon misses today's bound, meets the second and gets index 1. A task older than
  // the three bounds keeps index 3.
  const QDateTime bounds[] = {today, today.addSecs(-86'400), today.addSecs(-604'800)};
  QList<TaskGroup> groups = {{l10n().agentsGroupToday(), {}},
                             {l10n().agentsGroupYesterday(), {}},
                             {l10n().agentsArchiveLastSevenDays(), {}},
                             {l10n().agentsArchiveOlder(), {}}};
  for (const auto& task : tasks) {
    int at = 3;
    for (int i = 0; i < 3; ++i)
      if (task.createdAt.local >= bounds[i]) {
        at = i;
        break;
      }
    groups[at].tasks.append(task);
  }
  // Done after filling, since `at` addresses the groups by their fixed places.
  groups.removeIf([](const TaskGroup& group) { return group.tasks.isEmpty(); });
  return groups;
}

TaskModelLabel taskModelLabel(const QString& modelRef, const LocalModelNameLookup& lookup) {
  const AgentModelRef ref = AgentModelRef::parse(modelRef);
  TaskModelLabel label;
  label.family = ModelFamilyIcons::inferOnlineFamily(ref.model);
  label.displayName = ref.model;
  switch (ref.kind) {
    case AgentModelKind::local:
      // An empty lookup, an unknown model or an empty name leaves the model part of the reference
      // as the display name.
      if (lookup)
        if (auto name = lookup(ref.model); name && !name->isEmpty()) label.displayName = *name;
      label.kindText = l10n().agentsModelOnDevice();
      break;
    case AgentModelKind::cloud:
      label.kindText = l10n().agentsModelCloud();
      label.providerId = ref.id;
      break;
    case AgentModelKind::online:
      label.kindText = l10n().agentsModelOnline();
      break;
  }
  return label;
}

}  // namespace corvelle::app
