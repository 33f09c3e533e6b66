/*
 * Turns the offered tools into grammar text, and supplies the prompt for runtimes that cannot use
 * one. build gives a tool its own numbered rules, such as call-0, args-0, kv-0 and key-0, and
 * takes the argument names from argKeysFromSignature. Where the names cannot be read, the call
 * accepts a general JSON object instead. The rules refer to one another by name, so a renamed rule
 * must be changed wherever it is used. No state is kept between calls.
 */
#include "agents/model/react_grammar.h"

#include "local_inference/runtimes/runtime_registry.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

QString ReactGrammar::literal(const QString& text) {
  QString body = text;
  // Backslashes are doubled before quotes are escaped. In the other order the backslash added for
  // a quote would itself be doubled, and the quote would end the literal early.
  body.replace(QLatin1String("\\"), QLatin1String("\\\\"));
  body.replace(QLatin1String("\""), QLatin1String("\\\""));
  return QLatin1Char('"') + body + QLatin1Char('"');
}

// Reads from the first "(" to the last ")", so parentheses inside an argument value do no harm:
// f({"p": "a(b)"}) yields p. f({}) gives an empty list, while f() gives none, because empty text
// is not JSON.
std::optional<QStringList> ReactGrammar::argKeysFromSignature(const std::optional<QString>& signature) {
  if (!signature) return std::nullopt;
  const qsizetype open = signature->indexOf(QLatin1Char('('));
  const qsizetype close = signature->lastIndexOf(QLatin1Char(')'));
  if (open < 0 || close <= open) return std::nullopt;
  try {
    const auto value = nlohmann::ordered_json::parse(signature->mid(open + 1, close - open - 1).toStdString());
    if (!value.is_object()) return std::nullopt;
    QStringList keys;
    for (const auto& item : value.items()) keys.append(QString::fromStdString(item.key()));
    return keys;
  } catch (const nlohmann::ordered_json::exception&) {
    return std::nullopt;
  }
}

QString ReactGrammar::build(const QList<QPair<QString, QString>>& signatures) {
  QStringList toolLines;
  QStringList callNames;
  for (qsizetype n = 0; n < signatures.size(); ++n) {
    const QString num = QString::number(n);
    const auto& [name, signature] = signatures.at(n);
    const auto keys = argKeysFromSignature(signature);
    QString argRule = QStringLiteral("object");
    // An empty list means the tool is known to take no arguments, so only {} or { } is admitted.
    // It needs its own branch because a key rule without alternatives would have no body.
    if (keys && keys->isEmpty()) {
      argRule = QStringLiteral("args-") + num;
      toolLines << QStringLiteral("args-%1 ::= \"{\" ws \"}\"").arg(num);
    } else if (keys) {
      argRule = QStringLiteral("args-") + num;
      // The grammar limits which keys may appear, not how often or in what order. Required
      // arguments are not enforced here, and {} passes as well.
      toolLines << QStringLiteral("args-%1 ::= \"{\" ws ( kv-%1 ( \",\" ws kv-%1 )* )? \"}\"").arg(num);
      toolLines << QStringLiteral("kv-%1 ::= key-%1 ws \":\" ws value ws").arg(num);
      // A key is quoted twice, first as JSON and then as a grammar literal. The name path becomes
      // "path" with its quotes, then "\"path\"", so the model has to write the quotes too.
      QStringList alternatives;
      for (const QString& key : *keys)
        alternatives << literal(QString::fromStdString(nlohmann::ordered_json(key.toStdString()).dump()));
      toolLines << QStringLiteral("key-") + num + QStringLiteral(" ::= ") + alternatives.join(QStringLiteral(" | "));
    }
    toolLines << QStringLiteral("call-") + num + QStringLiteral(" ::= ") + literal(name + QLatin1Char('(')) +
                     QLatin1Char(' ') + argRule + QStringLiteral(" \")\"");
    callNames << QStringLiteral("call-") + num;
  }

  // Without tools the action rule would be an empty group, so it is left out and root accepts only
  // a done ending.
  const bool anyTool = !signatures.isEmpty();
  QStringList lines;
  lines << QStringLiteral("root ::= lead thought? ") +
               (anyTool ? QStringLiteral("( action | done )") : QStringLiteral("done"));
  lines << QStringLiteral("lead ::= [ \\t\\n]? [ \\t\\n]?");
  // A thought ends at its first full stop, which must be followed by the line feed. "Thought: Read
  // it.\n" passes, but a second sentence or a number like 1.5 does not.
  lines << QStringLiteral("thought ::= \"Thought: \" [^\\n.]+ \".\"? \"\\n\"");
  if (anyTool)
    lines << QStringLiteral("action ::= \"Action: \" ( ") + callNames.join(QStringLiteral(" | ")) +
                 QStringLiteral(" )");
  lines << QStringLiteral("done ::= \"Done: \" [^\\n]+ ( \"\\n\" done-line )*");
  // A further line of the summary may be empty but may not start with "A", which keeps an
  // "Action:" line from following "Done:".
  lines << QStringLiteral("done-line ::= ( [^A\\n] [^\\n]* )?");
  lines << toolLines;
  lines << QStringLiteral("value ::= object | array | string | number | \"true\" | \"false\" | \"null\"");
  lines << QStringLiteral(
      "object ::= \"{\" ws ( string ws \":\" ws value ws ( \",\" ws string ws \":\" ws value ws )* )? \"}\"");
  lines << QStringLiteral("array ::= \"[\" ws ( value ws ( \",\" ws value ws )* )? \"]\"");
  lines << QStringLiteral(
      "string ::= \"\\\"\" ( [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ( [\"\\\\/bfnrt] | \"u\" [0-9a-fA-F] [0-9a-fA-F] "
      "[0-9a-fA-F] [0-9a-fA-F] ) )* \"\\\"\"");
  // Leading zeros are refused as in JSON: 0, 7 and 42 match, 007 does not.
  lines << QStringLiteral("number ::= \"-\"? ( [0-9] | [1-9] [0-9]* ) ( \".\" [0-9]+ )? ( [eE] [-+]? [0-9]+ )?");
  // At most one space is allowed between tokens, so the model cannot spend its output on padding
  // or line breaks inside the JSON.
  lines << QStringLiteral("ws ::= \" \"?");
  return lines.join(QLatin1Char('\n'));
}

ConstraintMode StructuredOutputCoercer::constraintModeFor(const QString& runtimeId) {
  if (runtimeId.isEmpty()) return ConstraintMode::None;
  const auto runtime = RuntimeRegistry::instance().getRuntime(runtimeId);
  if (!runtime) return ConstraintMode::None;
  return runtime->capabilities().constraintMode;
}

QString StructuredOutputCoercer::buildCoercionPrompt(const QString& renderedConversation, const QStringList& tools) {
  QString context = renderedConversation;
  // Only the end of a long conversation is kept, as the latest turns matter for the retry. With
  // 3200 characters the first 200 go, and the context becomes 3004 long with the "...\n" mark.
  if (context.size() > 3000) context = QStringLiteral("...\n") + context.right(3000);
  const QStringList lines = {
      QStringLiteral("IMPORTANT: Your previous output did not match the required format."),
      QStringLiteral("You MUST reply using EXACTLY this format:"),
      QStringLiteral("Thought: <one-line reasoning>"),
      QStringLiteral("Action: tool_name({\"arg\": \"value\"})"),
      QString(),
      QStringLiteral("Available tools: ") + tools.join(QStringLiteral(", ")),
      QString(),
      QStringLiteral("OR, if the task is complete:"),
      QStringLiteral("Thought: <one-line reasoning>"),
      QStringLiteral("Done: <one-line summary>"),
      QString(),
      QStringLiteral("Do NOT include any other text outside these lines."),
  };
  return context + QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
}

}  // namespace corvelle::app
