/*
 * Maps a runtime code to the index of a select's case, trying the most specific name first.
 */
#include "l10n/message_select.h"

#include <algorithm>
#include <stdexcept>

namespace corvelle::app {

namespace {

qsizetype indexOf(std::span<const QStringView> cases, QStringView name) {
  const auto it = std::find(cases.begin(), cases.end(), name);
  return it == cases.end() ? -1 : qsizetype(it - cases.begin());
}

}  // namespace

qsizetype selectCase(QStringView code, std::span<const QStringView> cases) {
  // The whole code goes first, so a case whose own name contains a full stop can still match.
  if (const qsizetype exact = indexOf(cases, code); exact >= 0) return exact;
  const qsizetype dot = code.lastIndexOf(u'.');
  if (dot >= 0) {
    // For "Reason.timeout" dot is 6 and mid(7) gives "timeout"; with cases {"timeout", "other"}
    // the result is 0.
    if (const qsizetype last = indexOf(cases, code.mid(dot + 1)); last >= 0) return last;
  }
  const qsizetype other = indexOf(cases, u"other");
  // The generator refuses a select without "other"; reaching this is a build fault.
  if (other < 0) throw std::logic_error("select without an \"other\" case");
  return other;
}

}  // namespace corvelle::app
