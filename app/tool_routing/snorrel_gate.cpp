/*
 * Turns the chat model's raw answer into a choice between running a tool and showing plain text.
 * The parser strips code fences, takes the first marker line as the request and otherwise falls
 * back to cleaned prose. A second path reads the T and N log-probabilities from a response, and
 * the confidence step uses that result to turn a parsed tool request back into prose. The helpers
 * share only constant patterns, each built on first use.
 */
#include "tool_routing/snorrel_gate.h"

#include "agents/model/ecma_regex.h"
#include "local_inference/decision/logprob_parser.h"

#include <QStringList>

#include <cmath>

namespace corvelle::app {

namespace {

const QRegularExpression& markerPattern() {
  static const QRegularExpression re =
      ecmaRegex(QStringLiteral(R"(^tool:\s*)"), QRegularExpression::CaseInsensitiveOption);
  return re;
}

// An opening fence with its language tag at the very start, or a closing one at the very end.
const QRegularExpression& fencePattern() {
  static const QRegularExpression re = ecmaRegex(QStringLiteral(R"(^```[A-Za-z]*\s*|\s*```$)"),
                                                 QRegularExpression::NoPatternOption, EcmaFlag::dollarEndOnly);
  return re;
}

const QRegularExpression& placeholderPattern() {
  static const QRegularExpression re =
      ecmaRegex(QStringLiteral(R"(^<[^>]*>$)"), QRegularExpression::NoPatternOption, EcmaFlag::dollarEndOnly);
  return re;
}

// Matches a tag-like line such as "> **<tool: weather>", with quote, bullet or emphasis characters
// allowed in front. The plain "TOOL: weather" form does not match, because the angle bracket is
// required.
const QRegularExpression& markerishPattern() {
  static const QRegularExpression re =
      ecmaRegex(QStringLiteral(R"(^[\s>*_-]*<\s*tool\s*:.*$)"),
                QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
  return re;
}

bool isMarkerLine(const QString& line) { return markerPattern().match(line.trimmed()).hasMatch(); }

QString withoutFence(const QString& text) {
  QString out = text;
  return out.remove(fencePattern());
}

}  // namespace

QString SnorrelGate::instruction() {
  return QStringLiteral(
      "If answering needs an action or a lookup (calendar, reminders, weather, web search, reading a page, notes, "
      "knowledge bases, memory, files, apps, contacts, maps, the device), reply with exactly one line:\n"
      "TOOL: <the single action, in a few words>\n"
      "Keep it short, but always name the place, amount or topic asked about. Do not explain or plan first, and "
      "never say you are unable to do one of those things. Otherwise just reply to the user normally.");
}

bool SnorrelGate::hasMarkerLine(const QString& text) {
  for (const QString& line : text.split(QLatin1Char('\n')))
    if (isMarkerLine(line)) return true;
  return false;
}

// If stripping would remove the whole text, the trimmed original is returned, so a non-empty
// answer never becomes an empty display.
QString SnorrelGate::displayProse(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return trimmed;
  QString cleaned = trimmed;
  cleaned = cleaned.remove(markerishPattern()).trimmed();
  return cleaned.isEmpty() ? trimmed : cleaned;
}

GateDecision SnorrelGate::parse(const QString& answer) {
  const QString body = withoutFence(answer.trimmed()).trimmed();
  if (body.isEmpty()) return {};
  const QStringList lines = body.split(QLatin1Char('\n'));
  qsizetype markerAt = -1;
  QString request;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString line = lines.at(i).trimmed();
    const auto match = markerPattern().match(line);
    if (!match.hasMatch()) continue;
    markerAt = i;
    request = (line.left(match.capturedStart()) + line.mid(match.capturedEnd())).trimmed();
    break;
  }
  // A request without blanks is a single word or nothing at all, so the action may continue below
  // the marker.
  static const QRegularExpression blank = ecmaRegex(QStringLiteral(R"(\s)"));
  if (markerAt >= 0 && !request.contains(blank)) {
    // The model broke the action onto the next line: "TOOL: weather" then "Paris tomorrow".
    for (qsizetype i = markerAt + 1; i < lines.size(); ++i) {
      const QString next = lines.at(i).trimmed();
      if (next.isEmpty()) continue;
      // Only the first non-empty line after the marker is considered. It is joined if it has at
      // most 60 characters and is not a marker itself.
      if (next.size() <= 60 && !markerPattern().match(next).hasMatch())
        request = (request + QLatin1Char(' ') + next).trimmed();
      break;
    }
  }
  // An echo of the instruction's own template, "TOOL: <the single action, in a few words>", counts
  // as no request, and so does a bare marker with nothing to join.
  if (markerAt >= 0 && !request.isEmpty() && !placeholderPattern().match(request).hasMatch())
    return GateDecision{true, request, QString()};
  return GateDecision{false, QString(), displayProse(answer)};
}

Decision<bool> SnorrelGate::toolProbabilityFrom(const QString& responseJson) {
  const auto parsed = parseDecisionLogprobs(responseJson);
  if (!parsed) return Decision<bool>::none();
  const auto probabilities = softmaxFromLogprobs(parsed->candidates);
  if (!probabilities) return Decision<bool>::none();
  std::optional<double> pT;
  std::optional<double> pN;
  // Only the exact tokens "T" and "N" count, and the first of each wins over later duplicates.
  for (const auto& [token, p] : *probabilities) {
    if (token == u"T" && !pT) pT = p;
    if (token == u"N" && !pN) pN = p;
  }
  if (!pT || !pN) return Decision<bool>::none();
  // The softmax is relative to the listed candidates, so it can look decisive although both tokens
  // were unlikely. Subtracting logZ gives their absolute share: with -5, -6 and a logZ of 0 it is
  // about 0.0067 + 0.0025 = 0.0092, which is below 0.01 and gives no result.
  if (parsed->logZ) {
    const double lz = *parsed->logZ;
    const double mass =
        std::exp(*parsed->valueOf(QStringLiteral("T")) - lz) + std::exp(*parsed->valueOf(QStringLiteral("N")) - lz);
    if (!std::isfinite(mass) || mass < 0.01) return Decision<bool>::none();
  }
  // An exact tie at 0.5 counts as a tool, which agrees with the threshold in applyConfidence.
  return Decision<bool>{*pT >= 0.5, *pT, true};
}

// Works in one direction only: a plain answer is never promoted to a tool request. The tool
// request also stands when dropping the marker lines leaves nothing to show.
GateDecision SnorrelGate::applyConfidence(const GateDecision& decision, const Decision<bool>& confidence,
                                          const QString& answer) {
  if (!decision.useTool || !confidence.isConfident || confidence.probability >= 0.5) return decision;
  QStringList kept;
  for (const QString& line : withoutFence(answer.trimmed()).split(QLatin1Char('\n')))
    if (!isMarkerLine(line)) kept.append(line);
  const QString prose = displayProse(kept.join(QLatin1Char('\n')).trimmed());
  if (prose.isEmpty()) return decision;
  return GateDecision{false, QString(), prose};
}

}  // namespace corvelle::app
