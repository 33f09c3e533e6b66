#pragma once

// Narrows a long tool list to the one or two tool groups a request is about, by term scoring
// over the groups' trigger terms and tool names; falls back to words of the tool names.

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace corvelle::app {

struct ToolGroup {
  QString name;
  QStringList terms;
  QStringList tools;
};

struct ToolRoute {
  QStringList tools;
  QStringList groups;  // empty when no group was chosen
  QString note;
};

class SnorrelToolRetrieval {
 public:
  static constexpr int kRenderLimit = 5;

  static ToolRoute route(const QStringList& allowed, const QString& request);
  // The table's groups in order, each cut to its allowed tools; groups left empty are dropped.
  static QList<ToolGroup> groupsFor(const QSet<QString>& allowed);
  static QStringList tokenize(const QString& text);
  // Every group of the table, in order.
  static const QList<ToolGroup>& table();
};

}  // namespace corvelle::app
