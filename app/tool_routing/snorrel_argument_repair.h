#pragma once

// Makes the router's proposed arguments usable: spoken times ("tomorrow at 7pm", "in 2
// hours", "friday") become absolute local times, and a knowledge-base id the person does not
// have is dropped.

#include "tools/tool_registry.h"

#include <QDateTime>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>

namespace corvelle::app {

struct RepairResult {
  ToolArgs arguments = ToolArgs::object();
  bool failed = false;
  QString reason;  // empty on success
};

class SnorrelArgumentRepair {
 public:
  static RepairResult repair(const ToolArgs& arguments, const QSet<QString>& knownKbIds, const QDateTime& now,
                             const QString& toolName);
  // An ISO-8601 text for the spoken or written time; none when it cannot be read.
  static std::optional<QString> resolveInstant(const QString& text, const QDateTime& now);
  // A time of day in lower-cased text. A time that is written but out of range (25:70, 13pm)
  // is reported as found but invalid, so it never stands for another time.
  struct TimeOfDay {
    bool found = false;
    bool valid = false;
    int hour = 0;
    int minute = 0;
  };
  static TimeOfDay timeOfDay(const QString& lower);
  // Local ISO-8601 without a zone: 2026-09-02T18:00:00.000; a UTC time ends with "Z".
  static QString isoText(const QDateTime& time);
};

}  // namespace corvelle::app
