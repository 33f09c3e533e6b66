/*
 * Adapts the tool registry and ToolExecutor to the CloudToolHost interface, asking the registry
 * afresh for each list of tools and passing each call through the executor's checks.
 */
#include "tools/registry_cloud_tool_host.h"

#include "tools/tool_executor.h"
#include "tools/tool_registry.h"

namespace corvelle::app {

QList<CloudToolSpec> RegistryCloudToolHost::enabledTools() const {
  QList<CloudToolSpec> specs;
  for (const auto& tool : ToolRegistry::instance().getEnabledTools())
    specs.push_back(CloudToolSpec{tool->name, tool->description, tool->parameters});
  return specs;
}

QCoro::Task<CloudToolOutcome> RegistryCloudToolHost::executeTool(QString name, CloudJson arguments,
                                                                 CloudToolConfirmation confirm) {
  // An empty `confirm` must stay empty here: wrapped in a lambda it would look callable to the
  // executor, and calling it would throw.
  ToolConfirmation ask;
  if (confirm)
    ask = [confirm](QString toolName, ToolArgs args) { return confirm(std::move(toolName), std::move(args)); };
  auto run = ToolExecutor::executeTool(std::move(name), std::move(arguments), std::move(ask));
  const ToolResult result = co_await std::move(run);
  // A failure carries its reason, so the model can tell the person why.
  co_return CloudToolOutcome{result.success, result.success ? result.result : result.error.value_or(QString())};
}

void RegistryCloudToolHost::install() {
  // The static lives until the process ends, so the installed pointer stays valid.
  static RegistryCloudToolHost host;
  CloudToolHost::setInstance(&host);
}

}  // namespace corvelle::app
