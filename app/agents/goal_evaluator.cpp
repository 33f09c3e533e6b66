#include "agents/goal_evaluator.h"

#include "agents/agent_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <stdexcept>

namespace corvelle::app {

namespace {

constexpr qint64 kGoalChunkBytes = 64 * 1024;

// Direct file entries of a folder, links not followed (a link is not a file here).
QStringList goalFolderFiles(const QString& folder) {
  QDir dir(folder);
  if (!dir.isReadable()) throw std::runtime_error(("Cannot list " + folder).toStdString());
  return dir.entryList(QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

bool goalFolderExists(const QString& folder) {
  const QFileInfo info(folder);
  return info.exists() && info.isDir();
}

}  // namespace

bool GoalEvaluator::matchesPattern(const QString& name, const QString& pattern) {
  if (pattern.startsWith(QStringLiteral("*."))) return name.endsWith(pattern.mid(1));
  return name == pattern;
}

bool GoalEvaluator::fileContainsText(const QString& path, const QString& substr) {
  const QFileInfo info(path);
  if (!info.exists() || info.isDir()) return false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error(("Cannot read " + path + ": " + file.errorString()).toStdString());
  const QByteArray needle = substr.toUtf8();
  if (needle.isEmpty()) return true;
  // Keep the last needle-1 bytes of each chunk so a match across two chunks is still seen.
  QByteArray window;
  while (true) {
    const QByteArray chunk = file.read(kGoalChunkBytes);
    if (chunk.isEmpty()) {
      if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(("Cannot read " + path + ": " + file.errorString()).toStdString());
      return false;
    }
    window += chunk;
    if (window.contains(needle)) return true;
    window = window.right(needle.size() - 1);
  }
}

QCoro::Task<bool> GoalEvaluator::check(SuccessCriterion criterion, std::optional<QString> response, AgentJudge judge) {
  if (const auto* c = std::get_if<FileExists>(&criterion.kind)) co_return QFileInfo::exists(c->pathGlob);
  if (const auto* c = std::get_if<FileContainsText>(&criterion.kind)) co_return fileContainsText(c->path, c->substr);
  if (const auto* c = std::get_if<FileCountInFolder>(&criterion.kind)) {
    if (!goalFolderExists(c->folder)) co_return c->min.value_or(0) == 0 && c->max.value_or(0) == 0;
    qint64 count = 0;
    for (const auto& name : goalFolderFiles(c->folder))
      if (!c->pattern || matchesPattern(name, *c->pattern)) ++count;
    co_return !((c->min && count < *c->min) || (c->max && count > *c->max));
  }
  if (const auto* c = std::get_if<AllFilesMoved>(&criterion.kind)) {
    if (!goalFolderExists(c->fromFolder) || !goalFolderExists(c->toFolder)) co_return false;
    bool remaining = false;
    for (const auto& name : goalFolderFiles(c->fromFolder))
      if (!c->pattern || matchesPattern(name, *c->pattern)) remaining = true;
    if (remaining) co_return false;
    co_return !goalFolderFiles(c->toFolder).isEmpty();
  }
  const auto& custom = std::get<CustomLlmCheck>(criterion.kind);
  if (!judge || !response) co_return false;
  const QString trimmed = response->trimmed();
  if (trimmed.isEmpty()) co_return false;
  auto asking = judge(custom.prompt, trimmed);
  co_return co_await std::move(asking);
}

QCoro::Task<QList<CriterionStatus>> GoalEvaluator::evaluate(Goal goal, std::optional<QString> agentResponse,
                                                            AgentJudge judge) {
  QList<CriterionStatus> out;
  for (int i = 0; i < goal.criteria.size(); ++i) {
    auto checking = check(goal.criteria[i], agentResponse, judge);
    const bool passed = co_await std::move(checking);
    out.append({i, goal.criteria[i].description(), passed});
  }
  co_return out;
}

const QString LlmJudge::kReasonedGrammar = QStringLiteral(
    R"(root ::= "Asked to: " ( "tell" | "do" ) "\nEvidence: " [^\n.]+ "."? "\nAnswer: " ( "yes" | "no" ))");

QString LlmJudge::clip(const QString& response) {
  if (response.size() <= 2000) return response;
  return agentTextPrefix(response, 2000) + QStringLiteral("\n[truncated]");
}

QString LlmJudge::buildPrompt(const QString& question, const QString& response, bool reasoned,
                              const QString& toolResults) {
  QString results = toolResults.trimmed();
  if (results.isEmpty()) {
    results = QStringLiteral("(no tools were called)");
  } else if (results.size() > 1200) {
    QString tail = results.right(1200);
    if (tail.front().isLowSurrogate()) tail.remove(0, 1);
    results = QStringLiteral("[earlier calls omitted]\n") + tail;
  }
  QString prompt = QStringLiteral(
      "You are a strict judge. Decide whether the task in the QUESTION was done.\n"
      "First decide what the user asked for.\n"
      "- To be TOLD something: answer yes ONLY if the RESPONSE itself contains the requested content. Tool results "
      "that fetched it do not count if the RESPONSE does not state it. A claim that content was created or will be "
      "created does not count.\n"
      "- To have something DONE (created, saved, changed or sent, including added or remembered): answer yes if the "
      "TOOL RESULTS show a tool that does it succeeded, even if the RESPONSE is brief. Answer no if that tool FAILED "
      "or was never called.\n"
      "TOOL RESULTS were recorded by the app as each tool ran, so they are reliable. The RESPONSE was written by the "
      "assistant and may overstate what it did.\n");
  prompt += reasoned ? QStringLiteral(
                           "Reply in three lines. \"Asked to: tell\" if the user wanted to be TOLD something, "
                           "\"Asked to: do\" if they wanted something DONE. \"Evidence: \" and the words from the "
                           "RESPONSE (tell) or the TOOL RESULTS line (do) that show it, or \"none\". \"Answer: \" and "
                           "yes or no.")
                     : QStringLiteral("Answer with a single word: yes or no. No explanation, no punctuation.");
  prompt += QStringLiteral("\n\nQUESTION: ") + question;
  prompt += QStringLiteral("\n\nTOOL RESULTS:\n") + results;
  prompt += QStringLiteral("\n\nRESPONSE:\n") + response;
  prompt += QStringLiteral("\n\n");
  prompt += reasoned ? QStringLiteral("Asked to:") : QStringLiteral("Answer (yes or no):");
  return prompt;
}

bool LlmJudge::parseYesNo(const QString& reply) {
  static const QRegularExpression thinking(QStringLiteral(R"(<think>[\s\S]*?</think>)"));
  static const QRegularExpression word(QStringLiteral("[a-z]+"));
  QString text = reply;
  text.remove(thinking);
  const qsizetype open = text.indexOf(QStringLiteral("<think>"));
  if (open >= 0) text = text.left(open);
  text = text.trimmed().toLower();
  if (text.isEmpty()) return false;
  const auto m = word.match(text);
  if (!m.hasMatch()) return false;
  return m.captured() == QLatin1String("yes") || m.captured() == QLatin1String("y");
}

bool LlmJudge::parseReasoned(const QString& reply) {
  const qsizetype at = reply.lastIndexOf(QStringLiteral("Answer:"));
  if (at < 0) return false;
  return parseYesNo(reply.mid(at + 7));
}

namespace {

// A free coroutine holding its own copies, so the judge may be dropped while a call runs.
QCoro::Task<bool> judgeOnce(AgentPlainInvoke invoke, bool reasoned, std::function<QString()> toolResults,
                            QString question, QString response) {
  const QString trimmed = response.trimmed();
  if (trimmed.isEmpty() || question.trimmed().isEmpty()) co_return false;
  bool answer = false;
  try {
    const QString results = toolResults ? toolResults() : QString();
    const QString prompt = LlmJudge::buildPrompt(question, LlmJudge::clip(trimmed), reasoned, results);
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    messages.push_back({{"role", "user"}, {"content", prompt.toStdString()}});
    std::optional<QString> grammar;
    if (reasoned) grammar = LlmJudge::kReasonedGrammar;
    auto asking = invoke(std::move(messages), std::move(grammar));
    const QString reply = co_await std::move(asking);
    answer = reasoned ? LlmJudge::parseReasoned(reply) : LlmJudge::parseYesNo(reply);
  } catch (const std::exception&) {
    answer = false;
  }
  co_return answer;
}

}  // namespace

AgentJudge LlmJudge::viaInvoker(AgentPlainInvoke invoke, bool reasoned, std::function<QString()> toolResults) {
  return
      [invoke = std::move(invoke), reasoned, toolResults = std::move(toolResults)](QString question, QString response) {
        return judgeOnce(invoke, reasoned, toolResults, std::move(question), std::move(response));
      };
}

}  // namespace corvelle::app
