#pragma once

// Chat histories rendered into the flat prompt text of a model family, and the stop
// strings of that family. The family is recognised from the model's file name (the last
// segment of its path), never from the folders above it.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// One chat message; a missing role counts as "user", a missing content as "".
struct ChatPromptMessage {
  std::optional<QString> role;
  std::optional<QString> content;
};

enum class ChatTemplateFamily {
  ChatML,
  Qwen3,
  OstrelTillow,
  MiniCpm5,
  Llama,
  Phi,
  Granite,
  Gemma,
  SmolVLM,
  SmolLM3,
  DeepSeekR1,
  Mistral,
  MistralV0,
  Spark25,
};

// The lower-cased last segment of a model path (a file, or an MLX model folder).
QString modelFileKey(const QString& path);

ChatTemplateFamily chatTemplateFamilyFor(const QString& modelPath);
// `fileKey` is modelFileKey() of the loaded path (Gemma and Mistral read it).
QString renderChatPrompt(ChatTemplateFamily family, const QList<ChatPromptMessage>& messages, bool thinking,
                         const QString& fileKey);
// The stop strings for the loaded path; none loaded gives the ChatML pair.
QStringList stopSequencesFor(const std::optional<QString>& modelPath);

}  // namespace corvelle::app
