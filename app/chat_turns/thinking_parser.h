#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// A reply split into its reasoning and its answer.
struct ParsedMessage {
  std::optional<QString> thinking;  // none when the reply has no markers
  QString content;
  bool hasThinking() const { return thinking && !thinking->isEmpty(); }
};

// Splits a whole or partial reply at its reasoning markers. The list order of the markers is
// part of the behaviour: the first one in list order that matches wins. Case-sensitive.
class ThinkingParser {
 public:
  static const QStringList& thinkingStartMarkers();
  static const QStringList& thinkingEndMarkers();
  static ParsedMessage parse(const QString& text);
  static QString removeThinking(const QString& text);
};

}  // namespace corvelle::app
