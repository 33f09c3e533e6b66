/*
 * Turns an agent task into the text that instructs the model: goal, criteria, limits, tools,
 * workflows and the required reply format, in that order. A few flags are worked out first, above
 * all whether the run should deliver files or wiki pages or answer in its Done line. Later
 * sections branch on those same flags, so that the prompt does not ask for a file in one place and
 * forbid it in another. Everything is collected as a list of lines and joined at the end.
 */
#include "agents/model/agent_system_prompt.h"

#include "agents/model/agent_prompt_builder.h"

#include <algorithm>

namespace corvelle::app {

namespace {

bool isLlmCheck(const SuccessCriterion& criterion) { return std::holds_alternative<CustomLlmCheck>(criterion.kind); }

// Reads the scope leniently: a missing entry or one that is not a list gives no roots, and items
// that are not text are skipped. With no roots the prompt has no path section at all.
QStringList allowedRoots(const AgentTask& task) {
  QStringList roots;
  const auto it = task.scope.find("allowedRoots");
  if (it == task.scope.end() || !it->is_array()) return roots;
  for (const auto& root : *it)
    if (root.is_string()) roots << QString::fromStdString(root.get<std::string>());
  return roots;
}

}  // namespace

// The title, the statement and the deliverables are all passed on, so wording in any of them can
// be taken into account.
bool AgentSystemPrompt::asksForOutput(const AgentTask& task) {
  return AgentPromptBuilder::asksForOutputText(task.title, task.goal.statement, task.goal.deliverables);
}

bool AgentSystemPrompt::asksToAct(const AgentTask& task) {
  return AgentPromptBuilder::asksToActText(task.title, task.goal.statement, task.goal.deliverables);
}

// Offered tools decide which sections appear, and compact shortens tool signatures and drops one
// wiki hint. The order of the blocks is the order the model reads them in.
QString AgentSystemPrompt::build(const AgentTask& task, const QStringList& offered, bool compact,
                                 const QMap<QString, QString>& appSignatures) {
  const auto& criteria = task.goal.criteria;
  const bool hasLlmCheck = std::any_of(criteria.begin(), criteria.end(), isLlmCheck);
  // The emptiness test matters because all_of is true for an empty list, and a goal without
  // criteria must not count as judged by LLM checks.
  const bool allLlmChecks = !criteria.isEmpty() && std::all_of(criteria.begin(), criteria.end(), isLlmCheck);
  // Needs both a writing tool and a reason to use it. A skill task counts whatever its wording,
  // while another task counts only if its text asks for output. With write_file offered and a
  // plain question as the goal, this is false when the wording classifier says no.
  const bool deliversOutput =
      (offered.contains(QStringLiteral("write_file")) || offered.contains(QStringLiteral("create_file")) ||
       offered.contains(QStringLiteral("wiki_write"))) &&
      (task.source == TaskSource::skill || asksForOutput(task));

  QStringList lines;
  // The tag carries at most the first eight characters of the task id.
  lines << QStringLiteral(
               "You are a goal-oriented agent. Work in short Thought → Action → Observation cycles. [task:") +
               task.id.left(8) + QLatin1Char(']');
  // An empty string in the list becomes a blank line when the lines are joined, which is how the
  // sections are separated.
  lines << QString() << QStringLiteral("GOAL:") << task.goal.statement;
  lines << QString() << QStringLiteral("SUCCESS CRITERIA:");
  // The number is filled in before the description is appended, so a percent sign followed by a
  // digit in a description is not taken for a placeholder. Numbering starts at 1.
  for (qsizetype i = 0; i < criteria.size(); ++i)
    lines << QStringLiteral("  %1. ").arg(i + 1) + criteria.at(i).description();
  // Left out when output is to be delivered, since its ban on writing files would contradict the
  // task.
  if (hasLlmCheck && !deliversOutput) {
    lines
        << QString() << QStringLiteral("NOTE on \"LLM check:\" criteria:")
        << QStringLiteral(
               "  Your Done: summary IS the answer that will be judged. Make it complete and substantive — include the "
               "actual findings, numbers, and reasoning. Do NOT write the answer to a file, wiki page, note, memory or "
               "knowledge base unless the user explicitly asked for one.");
  }
  if (!task.goal.deliverables.isEmpty()) {
    lines << QString() << QStringLiteral("DELIVERABLES:");
    for (const QString& item : task.goal.deliverables) lines << QStringLiteral("  - ") + item;
  }
  if (!task.goal.constraints.isEmpty()) {
    lines << QString() << QStringLiteral("CONSTRAINTS:");
    for (const QString& item : task.goal.constraints) lines << QStringLiteral("  - ") + item;
  }
  if (const QStringList roots = allowedRoots(task); !roots.isEmpty()) {
    lines << QString()
          << QStringLiteral("ALLOWED PATHS (you MUST use these exact absolute paths — relative paths are rejected):");
    for (const QString& root : roots) lines << QStringLiteral("  ") + root;
  }

  lines << QString() << QStringLiteral("TOOLS (always use the exact argument names shown):");
  // Tools with these prefixes keep their full example call in a compact prompt. Both note prefixes
  // are needed: notes_search does not start with "note_", because an s stands where the underscore
  // would be.
  static const QStringList fullInCompact = {QStringLiteral("kb_"),     QStringLiteral("app_"),
                                            QStringLiteral("memory_"), QStringLiteral("note_"),
                                            QStringLiteral("notes_"),  QStringLiteral("wiki_")};
  // A name known neither to the prompt builder nor to appSignatures produces no line, so the model
  // is not told about it. In a compact prompt write_file, if known, shrinks to "write_file(...)"
  // while kb_search keeps its arguments.
  for (const QString& name : offered) {
    if (const auto signature = AgentPromptBuilder::signatureOf(name)) {
      const bool full = !compact || std::any_of(fullInCompact.begin(), fullInCompact.end(),
                                                [&name](const QString& prefix) { return name.startsWith(prefix); });
      lines << QStringLiteral("  ") + (full ? *signature : name + QStringLiteral("(...)"));
    }
    if (appSignatures.contains(name)) lines << QStringLiteral("  ") + appSignatures.value(name);
  }
  // App tools that were not offered are gathered under a heading of their own. Offered ones were
  // already printed in the loop above and are skipped here, which avoids listing them twice.
  QStringList apps;
  for (auto it = appSignatures.constBegin(); it != appSignatures.constEnd(); ++it)
    if (!offered.contains(it.key())) apps << QStringLiteral("  ") + it.value();
  if (!apps.isEmpty()) {
    lines << QStringLiteral("YOUR APPS — the data tools of apps the user already built:");
    lines << apps;
  }
  // The shortened entries hide their arguments, so the tool that reveals them is itself shown
  // through toolDetailFor. This line is added whether or not load_tool_details is among the
  // offered tools.
  if (compact) {
    lines << QStringLiteral("  ") + AgentPromptBuilder::toolDetailFor(QStringLiteral("load_tool_details"));
    lines << QStringLiteral("    ↳ call this first to see full argument format for any tool above");
  }

  // A skill prescribes its steps, so the workflow order is binding there; for other tasks the same
  // steps are conditional. The phrase is shared by the knowledge base and voice note headings.
  const QString order = task.source == TaskSource::skill ? QStringLiteral("follow this exact order")
                                                         : QStringLiteral("only when the task needs it, in this order");
  // One offered tool with the kb_ prefix is enough to bring in the whole workflow.
  if (std::any_of(offered.begin(), offered.end(),
                  [](const QString& n) { return n.startsWith(QStringLiteral("kb_")); })) {
    lines << QString() << QStringLiteral("KNOWLEDGE BASE WORKFLOW (") + order + QStringLiteral("):")
          << QStringLiteral("  Step 1: kb_list({}) — get available knowledge bases and their id values.")
          << QStringLiteral(
                 "  Step 2: kb_search({\"kb_id\": \"<id from Step 1>\", \"query\": \"<topic>\"}) — find relevant "
                 "chunks.");
    // Step 3 depends on where the result belongs. A delivering run must carry on after the search
    // and put the findings into its files, whereas an answering run ends here with the full text
    // after Done.
    if (deliversOutput) {
      lines << QStringLiteral(
                   "  Step 3: fold the findings into the file(s) and other deliverables for the goal, then continue "
                   "with the remaining work.")
            << QStringLiteral("  Only call kb_get_chunk when you need the full text of a specific chunk.");
    } else {
      lines << QStringLiteral(
                   "  Step 3: Done: <write the COMPLETE answer here — bullet points, facts, summary, all inline>.")
            << QStringLiteral(
                   "  IMPORTANT: The text after Done: IS the final answer shown to the user. Write it in full.")
            << QStringLiteral(
                   "  Do NOT end Done: with a colon or intro phrase like \"here is a summary:\". Write the actual "
                   "content.")
            << QStringLiteral(
                   "  Do NOT write results to a file. Only call kb_get_chunk for the full text of a specific chunk.");
    }
  }
  // Used twice: for the page layout here and for the call syntax after the general output format.
  const bool wiki = offered.contains(QStringLiteral("wiki_write"));
  if (wiki) {
    lines << QString() << QStringLiteral("WIKI PAGE FORMAT (use for every page you write):")
          << QStringLiteral("  Open with \"# <Title>\", then one line: \"> **At a glance** — <one sentence>\".")
          << QStringLiteral("  Organise the body under \"## \" sections.")
          << QStringLiteral("  Tag every code fence with its language, for example ```python.")
          << QStringLiteral("  Close with a \"## See also\" section linking related pages as [[Page Title]].")
          << QStringLiteral("  Every [[link]] you write must become a real page before you finish.");
    if (!compact)
      lines << QStringLiteral(
          "  Add a Markdown table whenever there is something to compare — complexity, trade-offs, variants.");
  }
  // Either of the two tools brings in the block, although its text mentions both.
  if (offered.contains(QStringLiteral("notes_search")) || offered.contains(QStringLiteral("notes_list"))) {
    lines << QString() << QStringLiteral("VOICE NOTES WORKFLOW (") + order + QStringLiteral("):")
          << QStringLiteral(
                 "  Step 1: notes_search({\"query\": \"<what the user asked about>\"}) — search the recordings.")
          << QStringLiteral(
                 "  Step 2: only if you need more of one note, note_get({\"note_id\": \"<id from Step 1>\"}).")
          << QStringLiteral("  Use notes_list({}) instead of searching when the user asks what notes exist.")
          << QStringLiteral("  Each result carries \"at\" — the position in the recording. Quote it when you answer.")
          << QStringLiteral("  Never invent a note_id. It must come from a notes_search or notes_list result.");
  }
  lines << QString() << QStringLiteral("Output format for each step, for example:")
        << QStringLiteral("Thought: one line of reasoning") << QStringLiteral("Action: get_current_datetime({})")
        << QStringLiteral("Write the tool name directly. Do not wrap it in tags or angle brackets.");
  // The doubled backslashes put a literal backslash and n into the prompt, so the sample call
  // itself stays on one line, as the rule above it demands.
  if (wiki) {
    lines << QString()
          << QStringLiteral(
                 "A wiki_write call carries the WHOLE page in \"content\", on ONE line, with every newline written as "
                 "\\n:")
          << QStringLiteral(
                 "Action: wiki_write({\"wiki\": \"Algorithms\", \"title\": \"Insertion Sort\", \"content\": \"# "
                 "Insertion Sort\\n> **At a glance** — a simple sort.\\n\\n## How it works\\nProse here.\\n\\n## See "
                 "also\\n[[Merge Sort]]\"})")
          << QStringLiteral(
                 "All three arguments are required. \"wiki\" is the collection, \"title\" is this page — they are "
                 "different values.")
          << QStringLiteral("Never stop after \"wiki\": a call without \"title\" and \"content\" is rejected.");
  }
  lines << QString() << QStringLiteral("When all success criteria are met, reply with exactly:");
  // Picks one of three endings. Only LLM checks and nothing to deliver asks for the complete
  // answer; a FileExists beside an LLM check, or LLM checks on a delivering run, asks for a
  // summary that includes the answer; no LLM check, which covers an empty criteria list, asks for
  // one line.
  if (allLlmChecks && !deliversOutput) {
    lines << QStringLiteral("Done: <complete answer that satisfies the LLM check above>") << QString()
          << QStringLiteral(
                 "The Done line may span multiple sentences — include the substantive findings, not just a one-line "
                 "acknowledgement.")
          << QStringLiteral(
                 "Never claim the work was created or completed — the Done line must CONTAIN the actual content (the "
                 "full plan, list, or answer).");
  } else if (hasLlmCheck) {
    lines << QStringLiteral("Done: <summary including the answer to any LLM check criteria>") << QString()
          << QStringLiteral(
                 "The Done line may span multiple sentences when an LLM check requires substantive content.");
  } else {
    lines << QStringLiteral("Done: <one-line summary>");
  }
  lines << QString() << QStringLiteral("Do NOT claim completion unless every criterion above will pass.");
  // The prompt ends with a line feed of its own, in addition to those between lines.
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace corvelle::app
