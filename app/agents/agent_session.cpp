/*
 * Builds and shrinks the message list of an agent run and turns it into what a model reads. The
 * append calls add messages in order of arrival, compact replaces the older ones with a short
 * summary, and the render methods read the list without changing it. The first entry matters:
 * compact keeps it in place only when it is a system message.
 */
#include "agents/agent_session.h"

#include "agents/untrusted_content.h"

namespace corvelle::app {

namespace {
constexpr qsizetype kObservationChars = 4000;
constexpr qsizetype kTraceChars = 4000;
constexpr qsizetype kSummaryLineChars = 120;
constexpr qsizetype kSummaryLines = 8;
}  // namespace

QString agentTextPrefix(const QString& text, qsizetype length) {
  if (text.size() <= length) return text;
  QString cut = text.left(length);
  // A high surrogate at the end has lost its low half to the cut: with length 3, "ab" plus an
  // emoji of two units becomes "ab".
  if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
  return cut;
}

void AgentSession::appendObservation(const ToolResult& result) {
  QString body = result.success ? result.result : QStringLiteral("ERROR: ") + result.error.value_or(QString());
  // The limit covers the body alone; notice, fence and heading come on top. The size in the notice
  // is the uncut one, read before the assignment, and counts "ERROR: " too.
  if (body.size() > kObservationChars)
    body = agentTextPrefix(body, kObservationChars) + QStringLiteral("\n[truncated \u2014 ") +
           QString::number(body.size()) + QStringLiteral(" chars total]");
  // The fence goes on after the cut, so its closing marker is never cut away.
  if (result.success && UntrustedContent::isUntrusted(result.toolName))
    body = UntrustedContent::wrap(result.toolName, body);
  messages.append(
      {SessionRole::observation, QStringLiteral("Observation for ") + result.toolName + QStringLiteral(":\n") + body});
}

void AgentSession::compact(int keep) {
  const qsizetype n = messages.size();
  if (keep < 0) keep = 0;
  // Past this line there are at least two messages, so first() has one to return. With 20
  // messages, a pinned first and keep 6, tailStart is 14: messages 1 to 13 are summarised and the
  // last 6 stay as they are.
  if (keep + 1 >= n) return;
  const bool pinned = messages.first().role == SessionRole::system;
  const qsizetype tailStart = std::max<qsizetype>(n - keep, pinned ? 1 : 0);
  QStringList lines;
  for (qsizetype i = pinned ? 1 : 0; i < tailStart; ++i) {
    const auto& m = messages[i];
    // System messages in this range, an earlier summary among them, give no line and are dropped.
    if (m.role != SessionRole::observation && m.role != SessionRole::assistant) continue;
    QString line = QString(m.content).replace(QLatin1Char('\n'), QLatin1Char(' ')).trimmed();
    if (line.size() > kSummaryLineChars) line = agentTextPrefix(line, kSummaryLineChars) + QChar(0x2026);
    lines.append(QStringLiteral("- ") + line);
  }
  // The newest lines win: of 13, mid(5) keeps the last 8.
  if (lines.size() > kSummaryLines) lines = lines.mid(lines.size() - kSummaryLines);
  QList<SessionMessage> out;
  if (pinned) out.append(messages.first());
  if (!lines.isEmpty())
    out.append({SessionRole::system,
                QStringLiteral("Summary of earlier steps (details compacted):\n") + lines.join(QLatin1Char('\n'))});
  out.append(messages.mid(tailStart));
  messages = std::move(out);
}

QString AgentSession::renderForModel() const {
  QString out;
  for (const auto& m : messages) {
    switch (m.role) {
      case SessionRole::system:
        out += QStringLiteral("[SYSTEM]");
        break;
      case SessionRole::assistant:
        out += QStringLiteral("[ASSISTANT]");
        break;
      case SessionRole::observation:
        out += QStringLiteral("[OBSERVATION]");
        break;
    }
    out += QLatin1Char('\n') + m.content + QStringLiteral("\n\n");
  }
  return out;
}

nlohmann::ordered_json AgentSession::renderAsMessages() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : messages) {
    const char* role = m.role == SessionRole::system      ? "system"
                       : m.role == SessionRole::assistant ? "assistant"
                                                          : "user";
    out.push_back({{"role", role}, {"content", m.content.toStdString()}});
  }
  return out;
}

QString AgentSession::renderAssistantTrace() const {
  QStringList parts;
  // Walking backwards makes the cut fall on the oldest text.
  for (auto it = messages.crbegin(); it != messages.crend(); ++it)
    if (it->role == SessionRole::assistant) parts.append(it->content);
  return agentTextPrefix(parts.join(QStringLiteral("\n\n")), kTraceChars);
}

}  // namespace corvelle::app
