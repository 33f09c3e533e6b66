#pragma once

// The mini-app agent tools: "app_create" builds an app from a template or from the model's own
// page, "app_list" lists them, and every manifest action of every app is a tool of its own,
// "<slug>_<action>". Answers are compact JSON texts; refusals throw AgentToolError with the
// text the model reads, and a refused call writes nothing.

#include "mini_apps/mini_app_store.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace corvelle::app {

class MiniAppTools {
 public:
  static QStringList toolNames();
  // The store the tools use: the workspace's, set each time the workspace folder is made.
  static void configure(const QString& workspaceFolder);
  static void resetForTesting();

  static QString dispatch(const QString& toolName, const nlohmann::ordered_json& args);
  static bool looksLikeMiniAppTool(const QString& name, const QSet<QString>& known);
  static QMap<QString, QString> signatures();
  static QString repairGeneratedHtml(const QString& page);
  // The app id made from a requested one; empty when nothing usable is left.
  static QString slugify(const QString& requested);

  static QString runAction(const MiniAppStore& store, const MiniApp& app, const MiniAppAction& action,
                           const nlohmann::ordered_json& args);
};

}  // namespace corvelle::app
