#pragma once

// Which tools one persona chat turn offers the chat model: the character's allowlist cut by
// the model's tier, the person's switches and the folder scope, then fitted into what the
// context window leaves for the tool preamble (compact listing first, then the least needed
// tools dropped). It also maps the names a model writes back to offered tools.

#include "agents/model/agent_model_ref.h"
#include "characters/character_card.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvelle::app {

class ChatToolPolicy {
 public:
  // The preamble length in characters a candidate policy would give.
  using Measure = std::function<qsizetype(const ChatToolPolicy&)>;

  bool enabled = false;
  QStringList tools;
  bool compactTools = false;
  // The person's mini-app tools: name to a one-line example call.
  QMap<QString, QString> dynamicTools;
  bool richAuthoring = false;
  // Every usable tool of the full allowlist, whatever the tier and budget.
  QStringList usableTools;
  QString notice;

  static ChatToolPolicy disabled() { return {}; }

  static ChatToolPolicy resolve(const std::optional<CharacterCapabilities>& capabilities,
                                const QMap<QString, QString>& dynamicTools, bool fsScopeAvailable,
                                const Measure& measure, std::optional<qsizetype> budget, bool richAuthoring,
                                AgentModelTier tier);

  // The offered name the model meant, or none. Only mini-app names are matched loosely.
  std::optional<QString> resolveTool(const QString& name) const;
  // Up to 3 offered names near an unknown one.
  QStringList suggestionsFor(const QString& name) const;

  // Lower case, runs of "-" and "_" as one "_".
  static QString fold(const QString& name);
  // Position in the keep-longest order; 23 for a tool outside it.
  static int rank(const QString& tool);
  static QString noticeFor(int total, int kept);

  static const QStringList& fileSystemTools();
  static const QStringList& deviceActionTools();
  static const QStringList& priorityOrder();
};

// The built-in card of tool turns in chats without an agentic character.
const CharacterCard& defaultChatCard();

}  // namespace corvelle::app
