/*
 * Turns a character's allowlist into the tool offer of one turn. resolve applies the gates and the
 * filters, and fitToBudget then tries the full listing, the compact listing and a trimmed compact
 * listing, in that order. grow spends leftover room on more tools when the offer is compact. The
 * caller's Measure judges each candidate policy as a whole, so the size of a single tool is not
 * tracked here. After the turn has begun, resolveTool and suggestionsFor check the names a model
 * writes against the finished policy.
 */
#include "tool_turns/chat_tool_policy.h"

#include "agents/model/agent_prompt_builder.h"
#include "l10n/gen/app_localizations.h"
#include "tools/tool_prefs.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace corvelle::app {
namespace {

// Caps growth, not the offer itself: a compact offer that already has 20 tools keeps all 20 and
// gains none.
constexpr int kGrowLimit = 16;

// Built on the first call and kept, while usable reads the person's switches afresh each time, so
// a changed switch counts at the next resolve.
const QSet<QString>& knownTools() {
  static const QSet<QString> known = [] {
    // The list needs a name of its own because begin and end have to come from the same object.
    const QStringList names = AgentPromptBuilder::knownToolNames();
    return QSet<QString>(names.begin(), names.end());
  }();
  return known;
}

// Device actions are refused whatever the switches say, so a card that lists flashlight_on still
// does not get it offered. File tools pass when a folder scope exists.
bool usable(const QString& tool, bool fsScopeAvailable) {
  return knownTools().contains(tool) && AgentToolPrefs::isEnabled(tool) &&
         (fsScopeAvailable || !ChatToolPolicy::fileSystemTools().contains(tool)) &&
         !ChatToolPolicy::deviceActionTools().contains(tool);
}

QStringList usableOf(const QStringList& candidates, bool fsScopeAvailable) {
  QStringList out;
  for (const QString& tool : candidates)
    if (usable(tool, fsScopeAvailable)) out.append(tool);
  return out;
}

bool fits(const ChatToolPolicy& policy, const ChatToolPolicy::Measure& measure, qsizetype budget) {
  return measure(policy) <= budget;
}

// The sort has to be stable: tools outside the priority order all share rank 23 and so keep the
// order the allowlist gave them.
QStringList byRank(QStringList tools) {
  std::stable_sort(tools.begin(), tools.end(), [](const QString& a, const QString& b) {
    return ChatToolPolicy::rank(a) < ChatToolPolicy::rank(b);
  });
  return tools;
}

// Adds ranked tools of the full allowlist to a compact offer while they fit. Only tools the
// person could use are added: a switched-off tool offered here would only be refused.
ChatToolPolicy grow(ChatToolPolicy policy, const QStringList& fullAllowlist, bool fsScopeAvailable,
                    const ChatToolPolicy::Measure& measure, qsizetype budget) {
  // A policy that is not compact was built from the full allowlist, so it has nothing left to
  // gain.
  if (!policy.compactTools) return policy;
  QStringList candidates;
  for (const QString& tool : fullAllowlist)
    if (!policy.tools.contains(tool) && !candidates.contains(tool) && ChatToolPolicy::priorityOrder().contains(tool) &&
        usable(tool, fsScopeAvailable))
      candidates.append(tool);
  // A tool that does not fit is skipped and the loop goes on, so a later, shorter one can still
  // get in. With a budget of 1000 and 950 used, a tool adding 80 is passed over and one adding 40
  // is taken, giving 990.
  for (const QString& tool : byRank(candidates)) {
    if (policy.tools.size() >= kGrowLimit) break;
    ChatToolPolicy tried = policy;
    tried.tools.append(tool);
    if (fits(tried, measure, budget)) policy = std::move(tried);
  }
  return policy;
}

ChatToolPolicy fitToBudget(ChatToolPolicy policy, const QStringList& fullAllowlist, bool fsScopeAvailable,
                           const ChatToolPolicy::Measure& measure, qsizetype budget) {
  if (budget <= 0) return ChatToolPolicy::disabled();
  if (fits(policy, measure, budget)) return grow(std::move(policy), fullAllowlist, fsScopeAvailable, measure, budget);
  // First keeps all tools and changes just the listing style; tools are given up when that is
  // still too long.
  ChatToolPolicy compact = policy;
  compact.compactTools = true;
  if (fits(compact, measure, budget)) return grow(std::move(compact), fullAllowlist, fsScopeAvailable, measure, budget);
  const int total = int(compact.tools.size());
  // Ranking first puts the least needed tools at the end, where removeLast takes them. The loop
  // stops at one tool, so the check after it decides whether even that one fits. Mini-app tools
  // are not trimmed, but they go too when the result is disabled.
  compact.tools = byRank(compact.tools);
  while (compact.tools.size() > 1 && !fits(compact, measure, budget)) compact.tools.removeLast();
  if (!fits(compact, measure, budget)) return ChatToolPolicy::disabled();
  compact.notice = ChatToolPolicy::noticeFor(total, int(compact.tools.size()));
  return compact;
}

}  // namespace

const QStringList& ChatToolPolicy::fileSystemTools() {
  static const QStringList tools{"list_dir",       "read_file",  "stat_file",   "extract_text",
                                 "summarize_file", "write_file", "create_file", "mkdir",
                                 "rename",         "move",       "delete"};
  return tools;
}

const QStringList& ChatToolPolicy::deviceActionTools() {
  static const QStringList tools{"flashlight_on", "flashlight_off", "set_ringer_mode", "open_wifi_settings"};
  return tools;
}

const QStringList& ChatToolPolicy::priorityOrder() {
  static const QStringList tools{"memory_search",        "memory_remember", "kb_list",         "kb_search",
                                 "notes_search",         "notes_list",      "app_list",        "app_create",
                                 "get_current_datetime", "wiki_list",       "wiki_read",       "wiki_pages",
                                 "kb_get_chunk",         "read_url",        "web_search",      "clipboard_read",
                                 "schedule_reminder",    "wiki_write",      "wiki_graph",      "wiki_ingest",
                                 "memory_list",          "calculator",      "wikipedia_search"};
  return tools;
}

// A missing tool gives -1 from indexOf, which would sort it first; the list size puts it last
// instead. memory_search is 0 and wikipedia_search is 22.
int ChatToolPolicy::rank(const QString& tool) {
  const qsizetype at = priorityOrder().indexOf(tool);
  return at < 0 ? int(priorityOrder().size()) : int(at);
}

QString ChatToolPolicy::noticeFor(int total, int kept) {
  if (kept >= total) return {};
  return AppLocalizations::current().toolTurnsContextFits(kept, total);
}

// "My--App_Open" becomes "my_app_open".
QString ChatToolPolicy::fold(const QString& name) {
  static const QRegularExpression runs(QStringLiteral("[-_]+"));
  return name.toLower().replace(runs, QStringLiteral("_"));
}

ChatToolPolicy ChatToolPolicy::resolve(const std::optional<CharacterCapabilities>& capabilities,
                                       const QMap<QString, QString>& dynamicTools, bool fsScopeAvailable,
                                       const Measure& measure, std::optional<qsizetype> budget, bool richAuthoring,
                                       AgentModelTier tier) {
  if (!capabilities || !capabilities->agentic) return disabled();
  if (capabilities->autonomy == CharacterAutonomy::None) return disabled();
  if (tier == AgentModelTier::notSupported) return disabled();
  const bool compact = tier == AgentModelTier::skillCapable;
  const QStringList candidates =
      usableOf(compact ? capabilities->compactToolAllowlist : capabilities->toolAllowlist, fsScopeAvailable);
  // Mini-app tools alone do not keep a turn enabled: without one usable built-in tool the policy
  // is disabled.
  if (candidates.isEmpty()) return disabled();

  ChatToolPolicy policy;
  policy.enabled = true;
  policy.tools = candidates;
  policy.compactTools = compact;
  policy.dynamicTools = dynamicTools;
  policy.richAuthoring = richAuthoring;
  // Filled from the full allowlist before any fitting, so it still names tools that the compact
  // list or the budget leaves out.
  policy.usableTools = usableOf(capabilities->toolAllowlist, fsScopeAvailable);
  if (!budget || !measure) return policy;
  return fitToBudget(std::move(policy), capabilities->toolAllowlist, fsScopeAvailable, measure, *budget);
}

// An exact name wins before any folding. When two mini-app names fold to the same text, the answer
// is none rather than a guess: with "to-do_add" and "to_do_add" on offer, "To_Do_Add" matches
// neither. A misspelt built-in name such as "Web-Search" is not resolved here either.
std::optional<QString> ChatToolPolicy::resolveTool(const QString& name) const {
  if (tools.contains(name) || dynamicTools.contains(name)) return name;
  const QString folded = fold(name);
  std::optional<QString> found;
  for (auto it = dynamicTools.cbegin(); it != dynamicTools.cend(); ++it) {
    if (fold(it.key()) != folded) continue;
    if (found) return std::nullopt;
    found = it.key();
  }
  return found;
}

QStringList ChatToolPolicy::suggestionsFor(const QString& name) const {
  const QString folded = fold(name);
  if (folded.isEmpty()) return {};
  QStringList pool = tools;
  pool.append(dynamicTools.keys());
  const QString firstWord = folded.section(QLatin1Char('_'), 0, 0);

  // Catches an offered name behind an invented prefix: "google_web_search" ends with "_web_search"
  // and so suggests web_search.
  QStringList suffixed;
  for (const QString& tool : pool)
    if (tool != name && !suffixed.contains(tool) && folded.endsWith(QLatin1Char('_') + fold(tool)))
      suffixed.append(tool);
  // The longest suffix shares the most with the unknown name, so it goes first.
  std::stable_sort(suffixed.begin(), suffixed.end(),
                   [](const QString& a, const QString& b) { return a.size() > b.size(); });
  QStringList out = suffixed.mid(0, 3);
  // Fills the places left with tools that share the first word: "notes_find" suggests notes_search
  // and notes_list when both are on offer.
  for (const QString& tool : pool) {
    if (out.size() >= 3) break;
    if (tool == name || out.contains(tool) || suffixed.contains(tool)) continue;
    if (fold(tool).section(QLatin1Char('_'), 0, 0) == firstWord) out.append(tool);
  }
  return out;
}

}  // namespace corvelle::app
