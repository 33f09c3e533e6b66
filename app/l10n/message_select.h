#pragma once

#include <QStringView>

#include <span>

namespace corvelle::app {

// The case a select of the catalogue picks for `code`: the case named `code`; else the case
// named after the part of `code` behind its last full stop (so "Reason.timeout" picks
// "timeout"); else "other". Every select has an "other" case, so this never fails.
qsizetype selectCase(QStringView code, std::span<const QStringView> cases);

}  // namespace corvelle::app
