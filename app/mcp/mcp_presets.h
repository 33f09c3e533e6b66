#pragma once

#include "mcp/mcp_server_config.h"

#include <QList>

namespace corvelle::app {

// The servers a person can add from the servers page. Every package is pinned to one
// version, so what runs is what the person was shown before its first start.
class MCPPresets {
 public:
  static const QList<MCPServerConfig>& requiresApiKey();    // 12 entries, page order
  static const QList<MCPServerConfig>& noConfigRequired();  // 7 entries, page order

  // The filesystem server serves one folder, which the person picks; the preset carries
  // a placeholder in its place.
  static bool needsFolder(const MCPServerConfig& config);
  static MCPServerConfig withFolder(const MCPServerConfig& config, const QString& folder);
};

}  // namespace corvelle::app
