// Decision helpers: parsing completion log-probabilities, softmax, the single-token probe
// and the allow-list.

#include "common/temp_home.h"
#include "local_inference/decision/logprob_parser.h"
#include "local_inference/decision/token_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace corvelle::app;

namespace {

// Candidates are all or nothing: one value that is no number rejects the reply even beside a good
// one, as in "T":"high" with "N":-1, and so does an empty set. logZ is optional, and a wrong type
// there only drops logZ.
TEST(DecisionEngine, ParsesCandidatesOrRejectsTheWhole) {
  struct Case {
    const char* json;
    bool parses;
    bool hasLogZ;
  } cases[] = {
      {R"({"choices":[{"logprobs":{"candidates":{"T":-0.1,"N":-2.4},"logZ":0.5}}]})", true, true},
      {R"({"choices":[{"logprobs":{"candidates":{"T":-0.1}}}]})", true, false},
      {R"({"choices":[{"logprobs":{"candidates":{"T":-0.1},"logZ":"x"}}]})", true, false},
      {"", false, false},
      {"not json", false, false},
      {R"([1,2])", false, false},
      {R"({"choices":[]})", false, false},
      {R"({"choices":[{"logprobs":{"candidates":{}}}]})", false, false},
      {R"({"choices":[{"logprobs":{"candidates":{"T":"high","N":-1}}}]})", false, false},
      {R"({"choices":[{"logprobs":[]}]})", false, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parseDecisionLogprobs(QString::fromUtf8(c.json));
    EXPECT_EQ(parsed.has_value(), c.parses) << c.json;
    if (parsed) {
      EXPECT_EQ(parsed->logZ.has_value(), c.hasLogZ) << c.json;
    }
  }
  const auto parsed =
      parseDecisionLogprobs(QStringLiteral(R"({"choices":[{"logprobs":{"candidates":{"N":-2,"T":-1}}}]})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->candidates.front().first, "N") << "keeps the engine's order";
  EXPECT_EQ(parsed->valueOf(QStringLiteral("T")), -1.0);
}

TEST(DecisionEngine, SoftmaxNormalisesInOrder) {
  const auto p = softmaxFromLogprobs({{QStringLiteral("T"), -0.1}, {QStringLiteral("N"), -2.4}});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].first, "T");
  // exp(-0.1) is about 0.905 and exp(-2.4) about 0.091; 0.905 / 0.996 gives 0.909.
  EXPECT_NEAR((*p)[0].second, 0.909, 0.001);
  EXPECT_NEAR((*p)[0].second + (*p)[1].second, 1.0, 1e-12);
  const double inf = std::numeric_limits<double>::infinity();
  // No result without a usable sum: there is nothing to add, the weights are all zero, or a NaN
  // would spread into every share.
  EXPECT_FALSE(softmaxFromLogprobs({}));
  EXPECT_FALSE(softmaxFromLogprobs({{QStringLiteral("T"), -inf}, {QStringLiteral("N"), -inf}}));
  EXPECT_FALSE(softmaxFromLogprobs({{QStringLiteral("T"), std::nan("")}}));
}

// As a coroutine it does not throw at the call; the exception is kept in the task and comes out
// when that is awaited. "T" is a single token, so only the failure on "N" can make the probe say
// no.
QCoro::Task<QList<int>> tokens(QString text) {
  if (text == QLatin1String("N")) throw std::runtime_error("tokenizer gone");
  co_return text == QLatin1String("T") ? QList<int>{7} : QList<int>{1, 2};
}

TEST(DecisionEngine, SingleTokenProbe) {
  struct Case {
    TokenizeFn fn;
    bool expected;
  } cases[] = {
      {[](QString) -> QCoro::Task<QList<int>> { co_return QList<int>{5}; }, true},
      {[](QString t) -> QCoro::Task<QList<int>> {
         co_return t == QLatin1String("T") ? QList<int>{5, 6} : QList<int>{5};
       },
       false},
      {tokens, false},
  };
  for (const auto& c : cases) {
    // Starts as the wrong answer, so a probe that never delivers fails the check.
    bool result = !c.expected;
    // The coroutine uses the closure's captures, and the closure is a temporary. It lives to the
    // end of this expression, so runTask has to finish the coroutine within it.
    ASSERT_TRUE(corvelle::test::runTask([&]() -> QCoro::Task<> {
      auto probe = allSingleTokens(c.fn);
      result = co_await std::move(probe);
    }()));
    EXPECT_EQ(result, c.expected);
  }
}

// Neither a shortened name nor another letter case matches.
TEST(DecisionEngine, AllowListIsExact) {
  EXPECT_TRUE(decisionReadAllowed(QStringLiteral("qwen3.5-2b-q4_0")));
  EXPECT_FALSE(decisionReadAllowed(QStringLiteral("qwen3.5-2b-q4")));
  EXPECT_FALSE(decisionReadAllowed(QStringLiteral("Qwen3.5-2B-Q4_0")));
}

}  // namespace
