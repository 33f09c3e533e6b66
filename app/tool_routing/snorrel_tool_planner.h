#pragma once

// Turns one request into a checked list of tool calls by asking the router engine over the
// schemas of the tools this turn allows. It never fails: whenever no usable plan comes out,
// the plan says so (`escalate`) and the turn gives up on the router for this turn.

#include "tool_routing/snorrel_backend.h"
#include "tools/tool_registry.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

enum class SnorrelEscalation {
  engineUnavailable,
  noEligibleTools,
  emptyCall,
  unallowedTool,
  repairFailed,
  engineFailure,
  exception,
};

struct PlannedCall {
  QString tool;
  ToolArgs arguments = ToolArgs::object();
  // The argument the chat model writes, for write tools; none otherwise.
  std::optional<QString> composedArg;
};

struct SnorrelPlan {
  QList<PlannedCall> calls;
  bool escalate = false;
  QString reason;
  std::optional<double> confidence;
  std::optional<SnorrelEscalation> escalation;
  QStringList ungrounded;
  // The tool names the engine was last given, and how they were chosen.
  QStringList offered;
  QString routeNote;
};

class SnorrelToolPlanner {
 public:
  // The backend must outlive every plan it serves.
  explicit SnorrelToolPlanner(SnorrelBackend& backend) : _backend(backend) {}

  // `now` is taken once at the start of the turn; facts and every repair use it.
  QCoro::Task<SnorrelPlan> plan(QStringList allowed, QString request, QSet<QString> knownKbIds, QDateTime now);

  // "date: 2026-09-01 Tue 18:05; locale: en-US; device: phone"
  static QString systemFactsFor(const QDateTime& now);
  // A call's identity for dropping repeats: case, blanks and trailing punctuation of the
  // values do not count.
  static QString callKey(const QString& tool, const ToolArgs& arguments);

 private:
  QCoro::Task<SnorrelPlan> planOrThrow(QStringList allowed, QString request, QSet<QString> knownKbIds, QDateTime now);
  // Binds, resets and completes once; throws on an engine operation's error.
  QCoro::Task<SnorrelResponse> ask(QString facts, nlohmann::ordered_json tools, QString request);

  SnorrelBackend& _backend;
};

}  // namespace corvelle::app
