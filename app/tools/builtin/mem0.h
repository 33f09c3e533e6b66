#pragma once

#include "tools/tool_registry.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvelle::app {

// The Mem0 cloud memory service's key (keychain entry "mem0_api_key") and the stable user id
// ("mem0_user_id" preference).
class Mem0Config {
 public:
  static QCoro::Task<std::optional<QString>> getApiKey();
  static QCoro::Task<> setApiKey(QString key);
  static QCoro::Task<> clearApiKey();
  // The keychain is always asked on its own thread; these resume when it has answered.
  static QCoro::Task<bool> isConfigured();
  // The last answer, without waiting; false while none is known yet, when a check starts.
  static bool isConfiguredNow();
  // Starts the check that fills isConfiguredNow's answer (at start-up; nothing when known).
  static void checkKeyInBackground();
  static QCoro::Task<QString> getUserId();
};

struct Mem0ConnectionCheck {
  QString message;
  bool success = false;
};

// The service's REST interface; base address: the preference "tools.mem0_base_url".
// Failures are ToolError::general with the status in the message.
class Mem0Client {
 public:
  static QCoro::Task<ToolArgs> addMemory(QString content, std::optional<ToolArgs> metadata = std::nullopt);
  static QCoro::Task<ToolArgs> searchMemories(QString query, qint64 limit);
  static QCoro::Task<ToolArgs> getAllMemories(qint64 limit);
  static QCoro::Task<> deleteMemory(QString memoryId);
  // Checks a key that is not stored yet; never fails.
  static QCoro::Task<Mem0ConnectionCheck> testConnection(QString apiKey);
};

std::shared_ptr<Tool> createMem0AddMemoryTool();
std::shared_ptr<Tool> createMem0SearchMemoryTool();
std::shared_ptr<Tool> createMem0ListMemoriesTool();
std::shared_ptr<Tool> createMem0DeleteMemoryTool();

}  // namespace corvelle::app
