/*
 * Decides whether a goal was met by turning its success criteria into pass or fail results.
 * evaluate walks the criteria one after another and hands each to check, which sends the file
 * kinds to goalCheckFiles on a worker thread and the free-text kind to a judge callback. LlmJudge
 * makes such a callback from a plain model call: the prompt is built, the model asked, and the
 * reply parsed down to a bool. File errors travel up as exceptions and end the evaluation, while
 * an unclear model reply counts as no.
 */
#include "agents/goal_evaluator.h"

#include "agents/agent_session.h"
#include "platform/worker_thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>

#include <stdexcept>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvelle::app {

namespace {

// Read size for fileContainsText, which bounds the memory one search needs whatever the size of
// the file.
constexpr qint64 kGoalChunkBytes = 64 * 1024;
// A criterion looks into this much of a file at most.
constexpr qint64 kGoalMaxFileBytes = 64 * 1024 * 1024;

// Direct file entries of a folder, links not followed (a link is not a file here).
QStringList goalFolderFiles(const QString& folder) {
  // Callers test goalFolderExists first, because a missing folder is not readable and would throw
  // here. Throwing also keeps an unreadable folder from looking like an empty one, which
  // AllFilesMoved would take as a source with nothing left in it.
  QDir dir(folder);
  if (!dir.isReadable()) throw std::runtime_error(("Cannot list " + folder).toStdString());
  return dir.entryList(QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

bool goalFolderExists(const QString& folder) {
  const QFileInfo info(folder);
  return info.exists() && info.isDir();
}

}  // namespace

// mid(1) drops the star and keeps the dot, so "*.txt" tests for the ending ".txt": "a.txt"
// matches, "atxt" does not. Case counts, so "a.TXT" does not match either.
bool GoalEvaluator::matchesPattern(const QString& name, const QString& pattern) {
  if (pattern.startsWith(QStringLiteral("*."))) return name.endsWith(pattern.mid(1));
  return name == pattern;
}

bool GoalEvaluator::fileContainsText(const QString& path, const QString& substr) {
  const QByteArray name = QFile::encodeName(path);
  // Without blocking, so a pipe or device named by the goal is never waited on; only a
  // regular file is read.
  const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a path that runs through something that is not a folder, is a plain "no".
    // Other open errors, such as a lack of permission, throw because they leave the question
    // unanswered.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw std::runtime_error(
        ("Cannot read " + path + ": " + QString::fromLocal8Bit(std::strerror(errno))).toStdString());
  }
  // Closes the descriptor on each way out below, the throwing ones included.
  const auto closing = qScopeGuard([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const QByteArray needle = substr.toUtf8();
  // Has to come before the loop: an empty file gives zero bytes on the first read and would answer
  // false, though empty text is in every file.
  if (needle.isEmpty()) return true;
  // Keep the last needle-1 bytes of each chunk so a match across two chunks is still seen.
  QByteArray window;
  QByteArray chunk(kGoalChunkBytes, Qt::Uninitialized);
  for (qint64 seen = 0; seen < kGoalMaxFileBytes;) {
    // The size shrinks near the limit, so the total never passes kGoalMaxFileBytes.
    const ssize_t n = ::read(fd, chunk.data(), size_t(std::min(kGoalChunkBytes, kGoalMaxFileBytes - seen)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::runtime_error(
          ("Cannot read " + path + ": " + QString::fromLocal8Bit(std::strerror(errno))).toStdString());
    if (n == 0) return false;
    seen += n;
    window.append(chunk.constData(), n);
    if (window.contains(needle)) return true;
    // For the five-byte needle "hello" four bytes stay. If one chunk ends in "hel" and the next
    // starts with "lo", the joined window holds the whole word. Four bytes can never hold a full
    // match themselves, so nothing is lost by having searched them already.
    window = window.right(needle.size() - 1);
  }
  // Reached once the size limit is used up without a match; text further into the file counts as
  // absent.
  return false;
}

namespace {

// The file criteria, answered where the file system is touched.
bool goalCheckFiles(const SuccessCriterion& criterion) {
  if (const auto* c = std::get_if<FileExists>(&criterion.kind)) return QFileInfo::exists(c->pathGlob);
  if (const auto* c = std::get_if<FileContainsText>(&criterion.kind))
    return GoalEvaluator::fileContainsText(c->path, c->substr);
  if (const auto* c = std::get_if<FileCountInFolder>(&criterion.kind)) {
    // A folder that does not exist counts as holding no files, and passes when each bound is
    // either unset or zero. With min 1 it fails.
    if (!goalFolderExists(c->folder)) return c->min.value_or(0) == 0 && c->max.value_or(0) == 0;
    qint64 count = 0;
    for (const auto& name : goalFolderFiles(c->folder))
      if (!c->pattern || GoalEvaluator::matchesPattern(name, *c->pattern)) ++count;
    // Both bounds are inclusive and an unset one is not tested. With min 2 and max 5, counts of 2
    // and 5 pass while 1 and 6 fail.
    return !((c->min && count < *c->min) || (c->max && count > *c->max));
  }
  // The last kind is taken without a test, and std::get throws if the criterion holds something
  // else. A new file kind therefore needs its own branch above this line, and check must keep
  // CustomLlmCheck out.
  const auto& c = std::get<AllFilesMoved>(criterion.kind);
  if (!goalFolderExists(c.fromFolder) || !goalFolderExists(c.toFolder)) return false;
  for (const auto& name : goalFolderFiles(c.fromFolder))
    if (!c.pattern || GoalEvaluator::matchesPattern(name, *c.pattern)) return false;
  // An emptied source is not enough, since the files could have been deleted; the target folder
  // must hold at least one file.
  return !goalFolderFiles(c.toFolder).isEmpty();
}

}  // namespace

// The arguments are taken by value so they live in the coroutine frame while it is suspended. The
// file kinds ignore the response and the judge.
QCoro::Task<bool> GoalEvaluator::check(SuccessCriterion criterion, std::optional<QString> response, AgentJudge judge) {
  if (!std::holds_alternative<CustomLlmCheck>(criterion.kind)) {
    // Off the UI thread: a large folder or file named by a goal never holds the window.
    auto worker = std::make_unique<platform::WorkerThread>(QStringLiteral("goal-check"));
    auto running = worker->run<bool>([criterion] { return goalCheckFiles(criterion); }, QCoreApplication::instance());
    const auto result = co_await std::move(running);
    worker.reset();
    // An exception thrown on the worker arrives as an error text in the result and is raised again
    // here for the caller.
    if (!result.ok()) throw std::runtime_error(result.error.toStdString());
    co_return *result.value;
  }
  const auto& custom = std::get<CustomLlmCheck>(criterion.kind);
  // Without a judge, or without a response to look at, a model criterion cannot be shown to hold,
  // so it fails instead of throwing.
  if (!judge || !response) co_return false;
  const QString trimmed = response->trimmed();
  if (trimmed.isEmpty()) co_return false;
  auto asking = judge(custom.prompt, trimmed);
  co_return co_await std::move(asking);
}

QCoro::Task<QList<CriterionStatus>> GoalEvaluator::evaluate(Goal goal, std::optional<QString> agentResponse,
                                                            AgentJudge judge) {
  // The checks run in sequence, so at most one judge call is open at a time and the index in each
  // status matches the place in goal.criteria. One throwing check discards the statuses gathered
  // so far.
  QList<CriterionStatus> out;
  for (int i = 0; i < goal.criteria.size(); ++i) {
    auto checking = check(goal.criteria[i], agentResponse, judge);
    const bool passed = co_await std::move(checking);
    out.append({i, goal.criteria[i].description(), passed});
  }
  co_return out;
}

// Holds the reply to the three lines that buildPrompt asks for in reasoned mode. The labels must
// stay in step with that text, and "Answer:" also with the marker parseReasoned looks for.
const QString LlmJudge::kReasonedGrammar = QStringLiteral(
    R"(root ::= "Asked to: " ( "tell" | "do" ) "\nEvidence: " [^\n.]+ "."? "\nAnswer: " ( "yes" | "no" ))");

QString LlmJudge::clip(const QString& response) {
  if (response.size() <= 2000) return response;
  return agentTextPrefix(response, 2000) + QStringLiteral("\n[truncated]");
}

QString LlmJudge::buildPrompt(const QString& question, const QString& response, bool reasoned,
                              const QString& toolResults) {
  QString results = toolResults.trimmed();
  // An explicit note, so the judge can tell "never called" from a section that was left out.
  if (results.isEmpty()) {
    results = QStringLiteral("(no tools were called)");
  } else if (results.size() > 1200) {
    // The newest results are at the end, so the tail is kept: of 1500 characters the first 300 go.
    // The cut counts UTF-16 units and may split a surrogate pair, in which case the orphaned
    // second half is removed too.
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
  // Joined with + and not with arg(), so a "%1" inside the question, results or response stays as
  // written.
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
  // Closed thinking blocks must go first. Otherwise the search below would find the opening of a
  // finished block and cut off the answer that follows it. A block that never closes takes the
  // rest of the text with it.
  text.remove(thinking);
  const qsizetype open = text.indexOf(QStringLiteral("<think>"));
  if (open >= 0) text = text.left(open);
  text = text.trimmed().toLower();
  if (text.isEmpty()) return false;
  // Only the first run of letters decides: "**Yes**, it did" gives yes, while "The answer is yes"
  // gives "the" and so false.
  const auto m = word.match(text);
  if (!m.hasMatch()) return false;
  return m.captured() == QLatin1String("yes") || m.captured() == QLatin1String("y");
}

bool LlmJudge::parseReasoned(const QString& reply) {
  // The last marker is used, because the evidence line may itself quote the word. The 7 below is
  // the length of "Answer:".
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
    // Fetched when the judging starts, not when the judge was made, so tool calls made in between
    // are included. It sits inside the try, so a failing callback also answers false.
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
        // Each call copies invoke and toolResults into the coroutine, since captures of this
        // lambda would be gone once the judge itself is destroyed.
        return judgeOnce(invoke, reasoned, toolResults, std::move(question), std::move(response));
      };
}

}  // namespace corvelle::app
