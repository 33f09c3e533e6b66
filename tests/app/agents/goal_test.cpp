// Goal checks on real files in a temporary folder, and the judge: its prompt, its answers and
// its failures.

#include "agents/goal_evaluator.h"
#include "common/await_result.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace corvelle::app;
using corvelle::test::resultOf;

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with an empty folder,
// and QTemporaryDir removes it when the object goes away.
class Goals : public ::testing::Test {
 protected:
  QTemporaryDir dir;

  QString path(const QString& relative) const { return dir.filePath(relative); }
  // Makes missing parent folders first. A failed ASSERT here returns only from this helper, not
  // from the test that called it. The file is closed when f goes out of scope, so the bytes are
  // there before a check reads them.
  void write(const QString& relative, const QByteArray& bytes = "x") const {
    QDir().mkpath(QFileInfo(path(relative)).path());
    QFile f(path(relative));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  void mkdir(const QString& relative) const { QDir().mkpath(path(relative)); }
  // Waits for the asynchronous check and hands back its plain result. The defaults mean no
  // response and no judge, which is enough for criteria that look only at files.
  bool passes(SuccessCriterion criterion, std::optional<QString> response = std::nullopt,
              AgentJudge judge = nullptr) const {
    return resultOf(GoalEvaluator::check(std::move(criterion), std::move(response), std::move(judge)));
  }
};

// Gives a judge with a fixed answer that counts its calls when a counter is passed. The counter
// must outlive the judge, and the judge must outlive the task it returns, because a lambda
// coroutine reads its captures from the lambda object.
AgentJudge answering(bool answer, int* calls = nullptr) {
  return [answer, calls](QString, QString) -> QCoro::Task<bool> {
    if (calls) ++*calls;
    co_return answer;
  };
}

}  // namespace

TEST_F(Goals, FileCriteria) {
  mkdir("empty");
  write("in/a.txt");
  write("in/b.pdf");
  write("out/b2.pdf");
  mkdir("none_out");
  write("star*name");
  struct Case {
    SuccessCriterion criterion;
    bool passed;
  };
  // The two numbers are the least and the most files allowed. A missing folder passes a stated
  // minimum of 0 but not a maximum alone, which an empty folder does pass. AllFilesMoved fails
  // while a matching file is left in the source (b.pdf for "*.pdf"). With "*.doc" nothing is left,
  // so it passes for out, which holds a file, but not for the empty none_out. FileExists takes its
  // path literally, so "s*" does not find "star*name", and a folder counts as existing.
  const std::vector<Case> cases = {
      {{FileCountInFolder{path("missing"), std::nullopt, 5, std::nullopt}}, false},
      {{FileCountInFolder{path("missing"), 0, std::nullopt, std::nullopt}}, true},
      {{FileCountInFolder{path("empty"), std::nullopt, 5, std::nullopt}}, true},
      {{FileCountInFolder{path("in"), 2, 2, std::nullopt}}, true},
      {{FileCountInFolder{path("in"), 2, std::nullopt, "*.pdf"}}, false},
      {{FileCountInFolder{path("in"), 1, 1, "b.pdf"}}, true},
      {{AllFilesMoved{path("in"), path("out"), "*.pdf"}}, false},
      {{AllFilesMoved{path("in"), path("out"), "*.doc"}}, true},
      {{AllFilesMoved{path("in"), path("none_out"), "*.doc"}}, false},
      {{AllFilesMoved{path("in"), path("out"), std::nullopt}}, false},
      {{AllFilesMoved{path("missing"), path("out"), std::nullopt}}, false},
      {{FileExists{path("s*")}}, false},
      {{FileExists{path("star*name")}}, true},
      {{FileExists{path("in")}}, true},
      {{CustomLlmCheck{"Done?"}}, false},  // no judge
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(passes(cases[i].criterion), cases[i].passed)
        << i << ": " << cases[i].criterion.description().toStdString();

  // Patterns here are narrower than shell globs: a leading star matches any start, but the star in
  // "a*" does not stand for the rest of a.pdf. Case counts too.
  EXPECT_TRUE(GoalEvaluator::matchesPattern("a.pdf", "*.pdf"));
  EXPECT_FALSE(GoalEvaluator::matchesPattern("a.PDF", "*.pdf"));
  EXPECT_FALSE(GoalEvaluator::matchesPattern("a.pdf", "a*"));
}

TEST_F(Goals, TextIsFoundAcrossChunkBoundariesOfALargeFile) {
  // 3 MiB of filler with the needle straddling the 64 KiB boundaries and at the very end.
  QByteArray bytes(3 * 1024 * 1024, 'a');
  // The literal is split because a hex escape takes in every hex digit that follows, so the e and
  // d of "edle" would become part of \xA9.
  const QByteArray needle =
      "n\xC3\xA9"
      "edle";
  // The needle is 7 bytes long and starts at 65533: its first three bytes end the first 64 KiB and
  // the other four open the next, so a search that looks at each chunk alone would miss it.
  bytes.replace(65536 - 3, needle.size(), needle);
  write("big.txt", bytes);
  EXPECT_TRUE(passes({FileContainsText{path("big.txt"), QStringLiteral("n\u00e9edle")}}));
  EXPECT_FALSE(passes({FileContainsText{path("big.txt"), QStringLiteral("absent")}}));
  // With END the file has 200003 bytes, which is three times 64 KiB plus 3395, so the match lies
  // at the end of a short last piece.
  QByteArray tail(200000, 'b');
  tail.append("END");
  write("tail.txt", tail);
  EXPECT_TRUE(passes({FileContainsText{path("tail.txt"), QStringLiteral("bEND")}}));
  EXPECT_FALSE(passes({FileContainsText{path("nothing.txt"), QStringLiteral("x")}}));
  EXPECT_FALSE(passes({FileContainsText{path("tail.txt"), QStringLiteral("end")}}));  // case-sensitive
  // Only a regular file is opened: a pipe named by a goal is not waited on, nor is a folder.
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe")).constData(), 0600), 0);
  // Opening a pipe for reading normally blocks until something opens it for writing. Nothing does
  // here, so a check that simply opened it would hang the test.
  EXPECT_FALSE(passes({FileContainsText{path("pipe"), QStringLiteral("x")}}));
  mkdir("folder");
  EXPECT_FALSE(passes({FileContainsText{path("folder"), QStringLiteral("x")}}));
}

TEST_F(Goals, EvaluateGivesOneStatusPerCriterionAndAsksTheJudgeWithTheTrimmedResponse) {
  write("a.txt", "hello");
  QString asked;
  AgentJudge judge = [&asked](QString question, QString response) -> QCoro::Task<bool> {
    asked = question + "|" + response;
    co_return true;
  };
  // The failing file check comes last and still reports its own index, 2: there is one status for
  // each criterion, in the goal's order, whether it is settled on disk or by the judge.
  const Goal goal{
      "g", {{FileExists{path("a.txt")}}, {CustomLlmCheck{"Is it greeted?"}}, {FileExists{path("b")}}}, {}, {}};
  const auto statuses = resultOf(GoalEvaluator::evaluate(goal, QStringLiteral("  hi there \n"), judge));
  ASSERT_EQ(statuses.size(), 3);
  EXPECT_EQ(statuses[0], (CriterionStatus{0, QStringLiteral("File exists: ") + path("a.txt"), true}));
  EXPECT_TRUE(statuses[1].passed);
  EXPECT_FALSE(statuses[2].passed);
  EXPECT_EQ(statuses[2].criterionIndex, 2);
  EXPECT_EQ(asked, QStringLiteral("Is it greeted?|hi there"));

  int calls = 0;
  // This judge would say yes, so a false result with no calls shows that a blank response fails
  // before the judge is asked.
  EXPECT_FALSE(passes({CustomLlmCheck{"q"}}, QStringLiteral("   "), answering(true, &calls)));
  EXPECT_EQ(calls, 0);
}

TEST(LlmJudgeReplies, YesNoAndReasonedParsing) {
  // Only the first word after any think block counts, with surrounding stars and punctuation
  // ignored. It must be a whole yes or y, so "yeah" is a no. A think block that never closes
  // leaves no answer, and no answer counts as no.
  const std::vector<std::pair<QString, bool>> plain = {
      {"<think>yes</think>no", false},
      {"Yes, it was done", true},
      {"y", true},
      {"yeah", false},
      {"<think>yes, surely", false},
      {"", false},
      {"  NO.", false},
      {"**yes**", true},
  };
  for (const auto& [reply, answer] : plain) EXPECT_EQ(LlmJudge::parseYesNo(reply), answer) << reply.toStdString();
  // The reasoned form needs its "Answer:" label, so a bare yes on the last line is not enough. An
  // "Answer: no" quoted inside the evidence line does not override the real answer line, and a yes
  // followed by a no gives false.
  EXPECT_FALSE(LlmJudge::parseReasoned("Asked to: tell\nEvidence: none.\nyes"));
  EXPECT_TRUE(LlmJudge::parseReasoned("Asked to: do\nEvidence: Answer: no\nAnswer: yes"));
  EXPECT_FALSE(LlmJudge::parseReasoned("Asked to: do\nAnswer: yes\nAnswer: no"));
}

TEST(LlmJudgeCalls, PromptGrammarAndFailures) {
  nlohmann::ordered_json sent;
  std::optional<QString> grammar;
  // Stands in for the model: it keeps the messages and grammar of the latest call and sends back
  // the same reasoned reply each time, so the different results below come only from the mode
  // given to viaInvoker.
  AgentPlainInvoke model = [&](nlohmann::ordered_json messages, std::optional<QString> g) -> QCoro::Task<QString> {
    sent = messages;
    grammar = g;
    co_return QStringLiteral("Asked to: do\nEvidence: saved.\nAnswer: yes");
  };
  // One character over the 2000 that the prompt keeps, so exactly one is cut and the truncation
  // mark must appear.
  const QString longResponse(2001, QLatin1Char('r'));
  const AgentJudge reasoned = LlmJudge::viaInvoker(model, true, [] { return QString(1300, QLatin1Char('t')); });
  EXPECT_TRUE(resultOf(reasoned(QStringLiteral("Save the note"), longResponse)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["role"], "user");
  const QString prompt = QString::fromStdString(sent[0]["content"].get<std::string>());
  EXPECT_TRUE(prompt.startsWith(QStringLiteral("You are a strict judge.")));
  // The two long texts are marked differently. Of the 1300 characters of tool results 1200 stay,
  // with the note about earlier calls in front of them; the response keeps 2000 and has its mark
  // after them.
  EXPECT_TRUE(
      prompt.contains(QStringLiteral("\n\nQUESTION: Save the note\n\nTOOL RESULTS:\n[earlier calls omitted]\n") +
                      QString(1200, QLatin1Char('t')) + QStringLiteral("\n\nRESPONSE:\n") +
                      QString(2000, QLatin1Char('r')) + QStringLiteral("\n[truncated]\n\nAsked to:")));
  EXPECT_EQ(grammar, LlmJudge::kReasonedGrammar);

  // Plain mode passes no grammar, and the null source of tool results becomes a line saying that
  // no tools were called.
  const AgentJudge plain = LlmJudge::viaInvoker(model, false, nullptr);
  EXPECT_FALSE(resultOf(plain(QStringLiteral("Q"), QStringLiteral("R"))));  // the reply starts with "asked"
  EXPECT_FALSE(grammar);
  const QString plainPrompt = QString::fromStdString(sent[0]["content"].get<std::string>());
  EXPECT_TRUE(
      plainPrompt.endsWith(QStringLiteral("TOOL RESULTS:\n(no tools were called)\n\nRESPONSE:\nR\n\n"
                                          "Answer (yes or no):")));

  // The co_return is never reached, but it makes the lambda a coroutine. The exception is then
  // carried by the task and appears when it is awaited; without it the call itself would throw.
  AgentPlainInvoke broken = [](nlohmann::ordered_json, std::optional<QString>) -> QCoro::Task<QString> {
    throw std::runtime_error("model gone");
    co_return QString();
  };
  // A model error counts as a no and does not reach the caller. The temporary judge lives until
  // the end of the full expression, so it is still there while resultOf waits.
  EXPECT_FALSE(resultOf(LlmJudge::viaInvoker(broken, false, nullptr)(QStringLiteral("Q"), QStringLiteral("R"))));
}
