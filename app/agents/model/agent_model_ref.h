#pragma once

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace corvelle::app {

struct LocalModel;

enum class AgentModelKind { local, cloud, online };

// The back end that actually serves a local-kind reference.
enum class AgentBackend { local, cloud, online };

// Lowest first; a model may run what needs tier T when its own tier is T or higher.
enum class AgentModelTier { notSupported, skillCapable, agentCapable };

// The model a task runs on: "cloud:<provider>/<model>", "online:<profile>/<model>", or a
// bare local model text. The text form is the identity stored and compared everywhere.
struct AgentModelRef {
  AgentModelKind kind = AgentModelKind::local;
  std::optional<QString> id;  // provider id (cloud) or profile id (online)
  QString model;

  // Never fails: a malformed prefixed text becomes a local reference to the whole text.
  static AgentModelRef parse(const QString& text);
  QString format() const;
  QString toString() const { return format(); }
  bool operator==(const AgentModelRef&) const = default;
};

// One row of the model drop-down; equal by `ref` alone.
struct AgentModelOption {
  QString ref;
  QString label;
  QString source;
  AgentModelTier tier = AgentModelTier::notSupported;

  QString display() const;
  bool operator==(const AgentModelOption& other) const { return ref == other.ref; }
};

// Whether a model can run agent tasks, judged by its id, size and tags. Pure.
class ModelTierDetector {
 public:
  static AgentModelTier tierForLocal(const LocalModel& model);
  static AgentModelTier tierForOllama(const QString& modelName);
  static std::optional<double> parseBillions(const QString& parameterCount);
  static std::optional<AgentModelTier> familyOverride(const QString& modelId);
  static std::optional<double> inferBillionsFromName(const QString& modelName);
};

// The models the launch sheets offer, and the chat's current model as a reference.
class AgentModelCatalog {
 public:
  // Cloud providers' display names and selected models, by provider id, in the order found.
  struct CloudEntries {
    QList<QString> order;
    QMap<QString, QString> names;
    QMap<QString, QString> selected;
  };

  static QCoro::Task<QString> currentModelRef();
  // Throws what the model library's start throws.
  static QCoro::Task<QList<AgentModelOption>> load(AgentModelTier minTier = AgentModelTier::agentCapable);
  static QList<AgentModelOption> assemble(const CloudEntries& cloud, const QList<LocalModel>& downloaded,
                                          AgentModelTier minTier, const std::optional<QString>& onlineModel,
                                          const std::optional<QString>& onlineProfileId,
                                          const std::optional<QString>& onlineProfileName);
  static AgentModelTier tierForRef(const QString& ref, const QList<AgentModelOption>& options);
};

}  // namespace corvelle::app
