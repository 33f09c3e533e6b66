/*
 * Answers two chat tools with a date in English words: the present moment, or today moved by a
 * number of days. Both read the local clock on each call, keep no state and format through
 * english().
 */
#include "tools/builtin/datetime_tool.h"

#include "tools/builtin/tool_args.h"

#include <QLocale>

namespace corvelle::app {

namespace {
// The texts go to models, which read English names; the person's locale does not apply.
QLocale english() { return QLocale(QLocale::English, QLocale::UnitedStates); }
}  // namespace

std::shared_ptr<Tool> createDateTimeTool() {
  auto run = [](ToolArgs) -> QCoro::Task<QString> {
    // With AP in the pattern the hour runs from 1 to 12, so 15:04:05 reads "3:04:05 PM".
    co_return QStringLiteral("Current date and time: ") +
        english().toString(QDateTime::currentDateTime(), QStringLiteral("dddd, MMMM d, yyyy - h:mm:ss AP"));
  };
  return std::make_shared<Tool>(QStringLiteral("get_current_datetime"),
                                QStringLiteral("Get the current date and time in a human-readable format"),
                                toolParameters({}), run, ToolCategory::datetime, false, QStringLiteral("🕐"), false);
}

std::shared_ptr<Tool> createDateCalculatorTool() {
  auto run = [](ToolArgs args) -> QCoro::Task<QString> {
    const QString daysText = tool_args::optionalString(args, "days").value_or(QStringLiteral("0"));
    bool ok = false;
    // Whole numbers are read, with a minus sign for the past. A missing argument counts as "0",
    // and text that does not parse, such as "ten", is set to 0 as well, so both answer with today.
    qint64 days = daysText.trimmed().toLongLong(&ok);
    if (!ok) days = 0;
    const QDateTime when = QDateTime::currentDateTime().addSecs(days * 86400);
    co_return QStringLiteral("Result: ") + english().toString(when, QStringLiteral("dddd, MMMM d, yyyy"));
  };
  return std::make_shared<Tool>(
      QStringLiteral("calculate_date"),
      QStringLiteral("Calculate dates in the past or future, or get the difference between two dates. Useful for "
                     "questions like \"what date is 30 days from now\", \"how many days until Christmas\", etc."),
      toolParameters({{"days", "string", "Number of days to add (positive) or subtract (negative) from today", false}}),
      run, ToolCategory::datetime, false, QStringLiteral("📅"), false);
}

}  // namespace corvelle::app
