#pragma once

#include "cloud_providers/cloud_provider.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>

namespace corvelle::app {

// One tool a model may call: its name, description and JSON-Schema parameters object.
struct CloudToolSpec {
  QString name;
  QString description;
  CloudJson parameters = CloudJson::object();
};

// What running one tool gave: its text, or a failure (the text then may be empty).
struct CloudToolOutcome {
  bool success = false;
  QString result;
};

// Asks the person whether a tool may run with these arguments.
using CloudToolConfirmation = std::function<QCoro::Task<bool>(QString toolName, CloudJson arguments)>;

// What cloud tool turns need of the tool registry and its executor. The tools area
// implements it and start-up installs it; until then no tool is offered.
class CloudToolHost {
 public:
  virtual ~CloudToolHost() = default;
  // The enabled tools, in the registry's order.
  virtual QList<CloudToolSpec> enabledTools() const = 0;
  // Runs one call (switch, spacing, confirmation and time limit are the executor's).
  virtual QCoro::Task<CloudToolOutcome> executeTool(QString name, CloudJson arguments,
                                                    CloudToolConfirmation confirm) = 0;

  // Not owned; null when none is installed.
  static CloudToolHost* instance();
  static void setInstance(CloudToolHost* host);
};

}  // namespace corvelle::app
