/*
 * Turns a chat into the single prompt string a local model expects and names the strings that end
 * its reply. A model's file name is reduced by modelFileKey() and matched against known name parts
 * to pick a ChatTemplateFamily; renderChatPrompt() then writes the messages in that family's
 * markup and, for most families, opens the assistant's turn at the end. stopSequencesFor() does
 * its own matching on the same key and does not use the family, so a new model name usually has to
 * be added in both places. Nothing here keeps state between calls.
 */
#include "local_inference/chat_prompt_formats.h"

#include <QRegularExpression>

namespace corvelle::app {

namespace {

// A message without a role counts as the user's, and one without content as empty, so the
// renderers need not handle missing values.
QString roleOf(const ChatPromptMessage& m) { return m.role.value_or(QStringLiteral("user")); }
QString contentOf(const ChatPromptMessage& m) { return m.content.value_or(QString()); }

// The comparison is case-sensitive: callers pass text already lowered by modelFileKey() and
// needles in lower case.
bool containsAny(const QString& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (text.contains(QLatin1String(n))) return true;
  }
  return false;
}

QString chatMlTurn(const QString& role, const QString& content) {
  return QStringLiteral("<|im_start|>") + role + QStringLiteral("\n") + content + QStringLiteral("<|im_end|>\n");
}

QString chatMlTurns(const QList<ChatPromptMessage>& messages) {
  QString out;
  for (const auto& m : messages) out += chatMlTurn(roleOf(m), contentOf(m));
  return out;
}

// The escapes stand for a full-width vertical bar and a low block character, not the ASCII "|" and
// "_" they resemble. With the ASCII characters these would be different strings from the model's
// own markers. The stop strings use the same constants.
const QString kSparkBegin = QStringLiteral("<\uFF5Cstart\u2581of\u2581sentence\uFF5C>");
const QString kSparkEnd = QStringLiteral("<\uFF5Cend\u2581of\u2581sentence\uFF5C>");

// The reasoning mode is written into the system turn, and a system turn holding just the mode is
// added if the chat has none.
QString renderSmolLm3(const QList<ChatPromptMessage>& messages, bool thinking) {
  const QString mode = thinking ? QStringLiteral("/think") : QStringLiteral("/no_think");
  QString out;
  const bool hasSystem =
      std::any_of(messages.begin(), messages.end(), [](const auto& m) { return roleOf(m) == QLatin1String("system"); });
  if (!hasSystem) out += chatMlTurn(QStringLiteral("system"), mode);
  for (const auto& m : messages) {
    QString content = contentOf(m);
    // A system text that already names a mode keeps it. Both tests are needed, since "/no_think"
    // does not contain "/think". The closing lines of the prompt still follow the `thinking`
    // argument.
    if (roleOf(m) == QLatin1String("system") && !content.contains(QLatin1String("/think")) &&
        !content.contains(QLatin1String("/no_think"))) {
      content += QStringLiteral(" ") + mode;
    }
    out += chatMlTurn(roleOf(m), content);
  }
  // With thinking on, the prompt itself opens the <think> block, so the reply starts inside the
  // reasoning and need not carry the opening tag.
  out += thinking ? QStringLiteral("<|im_start|>assistant\n<think>\n") : QStringLiteral("<|im_start|>assistant\n");
  return out;
}

// With thinking on, the messages pass through unchanged. With it off, the instruction goes in
// front of every system message, or into a system turn of its own if there is none.
QString renderDeepSeekR1(const QList<ChatPromptMessage>& messages, bool thinking) {
  static const QString instruction =
      QStringLiteral("Respond directly without using <think> tags. Do not include internal reasoning.");
  QString out;
  const bool hasSystem =
      std::any_of(messages.begin(), messages.end(), [](const auto& m) { return roleOf(m) == QLatin1String("system"); });
  if (!thinking && !hasSystem) out += chatMlTurn(QStringLiteral("system"), instruction);
  for (const auto& m : messages) {
    QString content = contentOf(m);
    if (!thinking && roleOf(m) == QLatin1String("system")) content = instruction + QStringLiteral("\n") + content;
    out += chatMlTurn(roleOf(m), content);
  }
  return out + QStringLiteral("<|im_start|>assistant\n");
}

std::optional<QString> firstSystemContent(const QList<ChatPromptMessage>& messages) {
  for (const auto& m : messages) {
    if (roleOf(m) == QLatin1String("system")) return contentOf(m);
  }
  return std::nullopt;
}

// Only the first system message is used, and it is placed ahead of the conversation wherever it
// stood in the list. Nothing is added at the end: the [/INST] of the last user message is already
// the point where the reply begins.
QString renderMistral(const QList<ChatPromptMessage>& messages) {
  QString out = QStringLiteral("<s>");
  if (const auto system = firstSystemContent(messages)) {
    out += QStringLiteral("[SYSTEM_PROMPT]") + *system + QStringLiteral("[/SYSTEM_PROMPT]");
  }
  for (const auto& m : messages) {
    const QString role = roleOf(m);
    if (role == QLatin1String("user"))
      out += QStringLiteral("[INST]") + contentOf(m) + QStringLiteral("[/INST]");
    else if (role == QLatin1String("assistant"))
      out += contentOf(m) + QStringLiteral("</s>");
  }
  return out;
}

QString renderMistralV0(const QList<ChatPromptMessage>& messages) {
  QString out = QStringLiteral("<s>");
  const auto system = firstSystemContent(messages);
  bool firstUser = true;
  for (const auto& m : messages) {
    const QString role = roleOf(m);
    if (role == QLatin1String("user")) {
      QString content = contentOf(m);
      // This format has no system marker, so the system text is joined to the first user message:
      // "Be brief" and "Hi" give "[INST] Be brief\n\nHi [/INST]". Without a user message the
      // system text does not appear.
      if (firstUser && system) content = *system + QStringLiteral("\n\n") + content;
      firstUser = false;
      out += QStringLiteral("[INST] ") + content + QStringLiteral(" [/INST]");
    } else if (role == QLatin1String("assistant")) {
      out += QStringLiteral(" ") + contentOf(m) + QStringLiteral("</s>");
    }
  }
  return out;
}

// The prompt always opens with a system turn holding a fixed sentence. A system text in the first
// message is added to that same turn after a blank line.
QString renderSpark25(const QList<ChatPromptMessage>& messages, bool thinking) {
  QString out = kSparkBegin + QStringLiteral("<|System|>\nyou are a helpful assistant.");
  if (!messages.isEmpty() && roleOf(messages.first()) == QLatin1String("system") &&
      !contentOf(messages.first()).isEmpty()) {
    out += QStringLiteral("\n\n") + contentOf(messages.first());
  }
  out += kSparkEnd;
  for (qsizetype i = 0; i < messages.size(); ++i) {
    const QString role = roleOf(messages[i]);
    const QString content = contentOf(messages[i]);
    if (role == QLatin1String("system")) {
      // Index 0 is skipped because its text is already in the opening turn; writing it here would
      // repeat it. Later system messages get turns of their own.
      if (i > 0) out += kSparkBegin + QStringLiteral("<|System|>\n") + content + kSparkEnd;
    } else if (role == QLatin1String("user")) {
      out += kSparkBegin + QStringLiteral("<|User|>") + content + kSparkEnd;
    } else if (role == QLatin1String("assistant")) {
      // Earlier replies are written with the reasoning already closed, whatever the `thinking`
      // argument says; that only decides how the new turn opens below.
      out += kSparkBegin + QStringLiteral("<|Bot|></think>") + content + kSparkEnd;
    }
  }
  out += kSparkBegin + QStringLiteral("<|Bot|>") + (thinking ? QStringLiteral("<think>") : QStringLiteral("</think>"));
  return out;
}

}  // namespace

QString modelFileKey(const QString& path) {
  QString p = path;
  while (p.endsWith(QLatin1Char('/')) && p.size() > 1) p.chop(1);
  // Without a slash lastIndexOf() gives -1, so mid(0) keeps the whole name. "/models/Qwen3-4B/"
  // becomes "qwen3-4b".
  return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1).toLower();
}

// The first match wins, so the order of the tests is part of the result. Narrow names come before
// the wider ones they contain: "ostrel-tillow" before "ostrel", "smolvlm" and "smollm3" before
// "smol". A name with two known parts goes to the earlier test: "deepseek-r1-distill-qwen-7b" is
// caught by "qwen" and gets ChatML. Names with no known part get ChatML as well.
ChatTemplateFamily chatTemplateFamilyFor(const QString& modelPath) {
  const QString p = modelFileKey(modelPath);
  if (p.contains(QLatin1String("gemma"))) return ChatTemplateFamily::Gemma;
  if (p.contains(QLatin1String("llama"))) {
    return p.contains(QLatin1String("tiny")) ? ChatTemplateFamily::ChatML : ChatTemplateFamily::Llama;
  }
  if (p.contains(QLatin1String("ostrel-tillow"))) return ChatTemplateFamily::OstrelTillow;
  if (containsAny(p, {"ostrel", "ornith", "bonsai"})) return ChatTemplateFamily::Qwen3;
  if (p.contains(QLatin1String("qwen"))) {
    return p.contains(QLatin1String("qwen3")) ? ChatTemplateFamily::Qwen3 : ChatTemplateFamily::ChatML;
  }
  if (p.contains(QLatin1String("phi"))) return ChatTemplateFamily::Phi;
  if (p.contains(QLatin1String("smolvlm"))) return ChatTemplateFamily::SmolVLM;
  if (containsAny(p, {"smollm3", "smol-lm-3", "smollm-3"})) return ChatTemplateFamily::SmolLM3;
  if (p.contains(QLatin1String("smol"))) return ChatTemplateFamily::ChatML;
  if (containsAny(p, {"mistral", "ministral"})) {
    static const QRegularExpression v0(QStringLiteral("v0\\.[123]"));
    return v0.match(p).hasMatch() ? ChatTemplateFamily::MistralV0 : ChatTemplateFamily::Mistral;
  }
  if (p.contains(QLatin1String("nemotron"))) return ChatTemplateFamily::Qwen3;
  if (p.contains(QLatin1String("deepseek"))) {
    return p.contains(QLatin1String("r1")) ? ChatTemplateFamily::DeepSeekR1 : ChatTemplateFamily::ChatML;
  }
  if (p.contains(QLatin1String("granite"))) return ChatTemplateFamily::Granite;
  if (containsAny(p, {"olmo", "lfm2.5"})) return ChatTemplateFamily::ChatML;
  if (p.contains(QLatin1String("minicpm5"))) return ChatTemplateFamily::MiniCpm5;
  if (p.contains(QLatin1String("spark-x2.5"))) return ChatTemplateFamily::Spark25;
  return ChatTemplateFamily::ChatML;
}

// Not every family looks at `thinking`; ChatML, Llama and Gemma, among others, render the same
// text either way. fileKey matters only to Gemma and should come from modelFileKey(), as the
// comparison is case-sensitive.
QString renderChatPrompt(ChatTemplateFamily family, const QList<ChatPromptMessage>& messages, bool thinking,
                         const QString& fileKey) {
  QString out;
  switch (family) {
    case ChatTemplateFamily::ChatML:
      return chatMlTurns(messages) + QStringLiteral("<|im_start|>assistant\n");
    case ChatTemplateFamily::Qwen3:
      // With thinking off, an empty reasoning block is written in advance, so the model continues
      // with the answer. With it on, opening the block is left to the model.
      return chatMlTurns(messages) + (thinking ? QStringLiteral("<|im_start|>assistant\n")
                                               : QStringLiteral("<|im_start|>assistant\n<think>\n\n</think>\n\n"));
    case ChatTemplateFamily::OstrelTillow:
      for (const auto& m : messages) {
        out += QStringLiteral("\n<|im_start|>") + roleOf(m) + QStringLiteral("\n") + contentOf(m) +
               QStringLiteral("<|im_end|>\n");
      }
      return out + QStringLiteral("\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
    case ChatTemplateFamily::MiniCpm5:
      return QStringLiteral("<s>") + chatMlTurns(messages) + QStringLiteral("<|im_start|>assistant\n") +
             (thinking ? QStringLiteral("<think>\n") : QStringLiteral("<think>\n\n</think>\n\n"));
    case ChatTemplateFamily::Llama:
      out = QStringLiteral("<|begin_of_text|>");
      for (const auto& m : messages) {
        out += QStringLiteral("<|start_header_id|>") + roleOf(m) + QStringLiteral("<|end_header_id|>\n\n") +
               contentOf(m) + QStringLiteral("<|eot_id|>");
      }
      return out + QStringLiteral("<|start_header_id|>assistant<|end_header_id|>\n\n");
    case ChatTemplateFamily::Phi:
      for (const auto& m : messages) {
        out += QStringLiteral("<|") + roleOf(m) + QStringLiteral("|>\n") + contentOf(m) + QStringLiteral("<|end|>\n");
      }
      return out + QStringLiteral("<|assistant|>\n");
    case ChatTemplateFamily::Granite:
      for (const auto& m : messages) {
        out += QStringLiteral("<|start_of_role|>") + roleOf(m) + QStringLiteral("<|end_of_role|>") + contentOf(m) +
               QStringLiteral("<|end_of_text|>\n");
      }
      return out + QStringLiteral("<|start_of_role|>assistant<|end_of_role|>");
    // The assistant is called "model" in this markup, and system messages become "developer" turns
    // if the file key contains "functiongemma". Messages with any other role are dropped.
    case ChatTemplateFamily::Gemma: {
      const QString systemRole =
          fileKey.contains(QLatin1String("functiongemma")) ? QStringLiteral("developer") : QStringLiteral("system");
      for (const auto& m : messages) {
        const QString role = roleOf(m);
        QString turnRole;
        if (role == QLatin1String("system"))
          turnRole = systemRole;
        else if (role == QLatin1String("user"))
          turnRole = QStringLiteral("user");
        else if (role == QLatin1String("assistant"))
          turnRole = QStringLiteral("model");
        else
          continue;
        out += QStringLiteral("<start_of_turn>") + turnRole + QStringLiteral("\n") + contentOf(m) +
               QStringLiteral("<end_of_turn>\n");
      }
      return out + QStringLiteral("<start_of_turn>model\n");
    }
    case ChatTemplateFamily::SmolVLM:
      // The start marker is written once for the whole chat, not for each turn. System text
      // follows it without a speaker label, and roles other than system and assistant are written
      // as "User".
      out = QStringLiteral("<|im_start|>");
      for (const auto& m : messages) {
        const QString role = roleOf(m);
        if (role == QLatin1String("system")) {
          if (!contentOf(m).trimmed().isEmpty()) out += contentOf(m) + QStringLiteral("\n\n");
        } else if (role == QLatin1String("assistant")) {
          out += QStringLiteral("Assistant: ") + contentOf(m) + QStringLiteral("<end_of_utterance>\n");
        } else {
          out += QStringLiteral("User: ") + contentOf(m) + QStringLiteral("<end_of_utterance>\n");
        }
      }
      return out + QStringLiteral("Assistant:");
    case ChatTemplateFamily::SmolLM3:
      return renderSmolLm3(messages, thinking);
    case ChatTemplateFamily::DeepSeekR1:
      return renderDeepSeekR1(messages, thinking);
    case ChatTemplateFamily::Mistral:
      return renderMistral(messages);
    case ChatTemplateFamily::MistralV0:
      return renderMistralV0(messages);
    case ChatTemplateFamily::Spark25:
      return renderSpark25(messages, thinking);
  }
  return out;
}

// Each list holds the marker that closes a turn and also the opening of a new user turn, which
// catches a model that goes on to write the user's part without closing its own. No path at all
// means the ChatML strings.
QStringList stopSequencesFor(const std::optional<QString>& modelPath) {
  const QStringList chatMl = {QStringLiteral("<|im_end|>"), QStringLiteral("<|im_start|>user")};
  if (!modelPath) return chatMl;
  const QString p = modelFileKey(*modelPath);
  if (p.contains(QLatin1String("gemma")))
    return {QStringLiteral("<end_of_turn>"), QStringLiteral("<start_of_turn>user")};
  if (p.contains(QLatin1String("llama")) && !p.contains(QLatin1String("tiny"))) {
    return {QStringLiteral("<|eot_id|>"), QStringLiteral("<|start_header_id|>user<|end_header_id|>")};
  }
  // Of the names with "llama" only those that also contain "tiny" get this far, matching their
  // ChatML template.
  if (containsAny(p, {"llama", "bonsai", "qwen", "ornith"})) return chatMl;
  if (p.contains(QLatin1String("phi"))) return {QStringLiteral("<|end|>"), QStringLiteral("<|user|>")};
  if (p.contains(QLatin1String("smolvlm"))) return {QStringLiteral("<end_of_utterance>"), QStringLiteral("\nUser:")};
  if (containsAny(p, {"smollm3", "smol-lm-3", "smollm-3", "smol", "nemotron"})) return chatMl;
  if (containsAny(p, {"mistral", "ministral"})) return {QStringLiteral("</s>"), QStringLiteral("[INST]")};
  if (p.contains(QLatin1String("granite"))) {
    return {QStringLiteral("<|end_of_text|>"), QStringLiteral("<|start_of_role|>user")};
  }
  if (p.contains(QLatin1String("deepseek"))) return chatMl;
  if (p.contains(QLatin1String("spark-x2.5"))) return {kSparkEnd, kSparkBegin + QStringLiteral("<|User|>")};
  if (p.contains(QLatin1String("ostrel-tillow"))) {
    return {QStringLiteral("<|im_end|>"), QStringLiteral("<|endoftext|>"), QStringLiteral("<|im_start|>user"),
            QStringLiteral("<|im_start|>system")};
  }
  return chatMl;
}

}  // namespace corvelle::app
