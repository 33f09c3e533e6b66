/*
 * Checks how a model's answer becomes a gate decision, either a tool request or prose. parse reads
 * the text alone, and toolProbabilityFrom reads the weights of the candidates T and N from a JSON
 * reply. applyConfidence brings the two together and can turn a weak tool decision back into
 * prose. The functions are static and the tests share no state, so their order does not matter.
 */
#include "tool_routing/snorrel_gate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvelle::app {
namespace {

// Sets the flag and the request and leaves the prose empty; prose() does the reverse. A default
// GateDecision has neither text, which is what an empty answer gives.
GateDecision tool(const char* request) { return GateDecision{true, QString::fromUtf8(request), QString()}; }
GateDecision prose(const QString& text) { return GateDecision{false, QString(), text}; }

TEST(SnorrelGateTest, ParsesMarkerLinesFencesAndPlaceholders) {
  // The example line of the instruction, which a model may repeat word for word. It must not count
  // as a request.
  const QString copiedPlaceholder = QStringLiteral("TOOL: <the single action, in a few words>");
  // Long enough that parse does not join it to the marker line before it, so the request stays
  // "weather", while the short "Paris tomorrow" is joined.
  const QString longLine(61, QLatin1Char('x'));
  const struct {
    const char* name;
    QString answer;
    GateDecision expected;
  } cases[] = {
      {"bare marker", QStringLiteral("TOOL: weather in Paris"), tool("weather in Paris")},
      {"lower case, no blank", QStringLiteral("tool:weather in Paris"), tool("weather in Paris")},
      {"fenced", QStringLiteral("```text\nTOOL: weather in Paris\n```"), tool("weather in Paris")},
      {"marker after prose", QStringLiteral("Let me check.\n  TOOL: web search news  "), tool("web search news")},
      {"action on the next line", QStringLiteral("TOOL: weather\n\nParis tomorrow"), tool("weather Paris tomorrow")},
      {"next line too long", QStringLiteral("TOOL: weather\n") + longLine, tool("weather")},
      {"next line another marker", QStringLiteral("TOOL: weather\nTOOL: maps"), tool("weather")},
      {"empty marker takes the next line", QStringLiteral("TOOL:\nweather in Oslo"), tool("weather in Oslo")},
      {"copied placeholder", copiedPlaceholder, prose(copiedPlaceholder)},
      {"bold marker is prose", QStringLiteral("**TOOL:** weather"), prose(QStringLiteral("**TOOL:** weather"))},
      {"spaced marker is prose", QStringLiteral("Tool : weather"), prose(QStringLiteral("Tool : weather"))},
      {"only a fence", QStringLiteral("```\n```"), GateDecision{}},
      {"empty", QStringLiteral("   "), GateDecision{}},
      {"plain answer", QStringLiteral(" Hello there! "), prose(QStringLiteral("Hello there!"))},
      {"tag-like line removed", QStringLiteral("Sure.\n> <tool: weather>\nIt is sunny."),
       prose(QStringLiteral("Sure.\n\nIt is sunny."))},
      {"only a tag-like line kept", QStringLiteral("<tool: weather>"), prose(QStringLiteral("<tool: weather>"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole decisions, so text left in the wrong field fails as well.
    EXPECT_EQ(SnorrelGate::parse(c.answer), c.expected);
  }
  // Blanks before the marker and lower case are accepted, but other words in front of it on the
  // same line are not.
  EXPECT_TRUE(SnorrelGate::hasMarkerLine(QStringLiteral("hi\n  tool: x")));
  EXPECT_FALSE(SnorrelGate::hasMarkerLine(QStringLiteral("no tool: here")));
}

// Seventeen significant digits carry a double through text unchanged, so the 1e-9 tolerance below
// tests the calculation and not the formatting. Without logZ the key is left out altogether.
QString gateJson(double t, double n, std::optional<double> logZ = std::nullopt) {
  QString logprobs = QStringLiteral(R"("candidates":{"T":%1,"N":%2})").arg(t, 0, 'g', 17).arg(n, 0, 'g', 17);
  if (logZ) logprobs += QStringLiteral(R"(,"logZ":%1)").arg(*logZ, 0, 'g', 17);
  return QStringLiteral(R"({"choices":[{"logprobs":{)") + logprobs + QStringLiteral("}}]}");
}

TEST(SnorrelGateTest, ToolProbabilityNeedsBothCandidatesAndEnoughMass) {
  // The inputs are natural logarithms: 0.3 / (0.3 + 0.7) = 0.3. isConfident says that the weights
  // could be used, not that a tool is likely, so it is true while value is false.
  const Decision<bool> weak = SnorrelGate::toolProbabilityFrom(gateJson(std::log(0.3), std::log(0.7)));
  EXPECT_TRUE(weak.isConfident);
  EXPECT_FALSE(weak.value);
  EXPECT_NEAR(weak.probability, 0.3, 1e-9);
  const Decision<bool> strong = SnorrelGate::toolProbabilityFrom(gateJson(std::log(0.9), std::log(0.1), 0.0));
  EXPECT_TRUE(strong.isConfident && strong.value);
  EXPECT_NEAR(strong.probability, 0.9, 1e-9);

  // With Y in place of N there is nothing to weigh T against, so no decision is made.
  EXPECT_FALSE(
      SnorrelGate::toolProbabilityFrom(QStringLiteral(R"({"choices":[{"logprobs":{"candidates":{"T":-1,"Y":-2}}}]})"))
          .isConfident);
  // T and N hold under 1% of the whole vocabulary's mass.
  EXPECT_FALSE(SnorrelGate::toolProbabilityFrom(gateJson(-8, -9, 0.0)).isConfident);
  EXPECT_FALSE(SnorrelGate::toolProbabilityFrom(QStringLiteral("not json")).isConfident);
}

TEST(SnorrelGateTest, AWeakToolAnswerWithProseBecomesProse) {
  const Decision<bool> weak{false, 0.3, true};
  const QString answer = QStringLiteral("Sure, here it is.\nTOOL: web search");
  // The marker line is cut out and the rest of the answer is kept as prose.
  EXPECT_EQ(SnorrelGate::applyConfidence(SnorrelGate::parse(answer), weak, answer),
            prose(QStringLiteral("Sure, here it is.")));
  const QString markerOnly = QStringLiteral("TOOL: web search");
  // Nothing would be left without the marker line, so even a weak tool decision stands.
  EXPECT_EQ(SnorrelGate::applyConfidence(SnorrelGate::parse(markerOnly), weak, markerOnly), tool("web search"));
  // A sure or unread decision leaves the answer alone.
  EXPECT_EQ(SnorrelGate::applyConfidence(SnorrelGate::parse(answer), Decision<bool>{true, 0.6, true}, answer),
            tool("web search"));
  EXPECT_EQ(SnorrelGate::applyConfidence(SnorrelGate::parse(answer), Decision<bool>::none(), answer),
            tool("web search"));
}

TEST(SnorrelGateTest, InstructionIsThreeLines) {
  const QStringList lines = SnorrelGate::instruction().split(QLatin1Char('\n'));
  // Stops the test here if the count is wrong, before at(1) reads a line that may not exist.
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines.at(1), QStringLiteral("TOOL: <the single action, in a few words>"));
}

}  // namespace
}  // namespace corvelle::app
