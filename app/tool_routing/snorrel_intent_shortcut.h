#pragma once

// Recognises common requests by pattern and turns them straight into a tool choice, without
// asking a model: the first of a fixed table of shortcuts whose pattern matches the message
// and whose candidate tools include one the turn offers.

#include "tools/tool_registry.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

struct ShortcutMatch {
  QString action;     // trimmed, never empty
  QStringList tools;  // in the row's order, not cut to the offered tools
  std::optional<ToolArgs> args;
};

class SnorrelIntentShortcut {
 public:
  // Longest trimmed message that is searched: the table's lazy groups backtrack over long runs
  // of blanks, so a longer text could hold the UI thread for seconds. No request that a
  // shortcut serves comes near it.
  static constexpr int kMaxMessageChars = 2000;
  // Synchronous and without side effects; cheap enough for the UI thread before every turn.
  static std::optional<ShortcutMatch> matchFor(const QString& message, const QSet<QString>& offered);
  // A spoken sum as an expression the calculator accepts ("15% of 80" → "15 / 100 * 80");
  // none when it is not one.
  static std::optional<ToolArgs> calculatorArgs(const QString& text);
  static QString titleCase(const QString& text);
  static int rowCount();
};

}  // namespace corvelle::app
