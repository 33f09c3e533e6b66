#pragma once

#include "cloud_providers/cloud_tool_host.h"

namespace corvelle::app {

// The cloud tool loop's view of the tool registry and executor; start-up installs one.
class RegistryCloudToolHost : public CloudToolHost {
 public:
  QList<CloudToolSpec> enabledTools() const override;
  QCoro::Task<CloudToolOutcome> executeTool(QString name, CloudJson arguments, CloudToolConfirmation confirm) override;

  // The process's host, installed as CloudToolHost::instance().
  static void install();
};

}  // namespace corvelle::app
