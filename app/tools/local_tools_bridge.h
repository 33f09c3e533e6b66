#pragma once

#include "tools/tool_registry.h"

#include <QSet>
#include <QString>

#include <optional>

namespace corvelle::app {

// A tool call found in a local model's reply. Not found also means a call may still be
// arriving: parse again with the longer reply.
struct LocalToolCallParse {
  bool found = false;
  std::optional<QString> toolName;
  std::optional<ToolArgs> arguments;
  // Found: the reply before the call markup, trimmed. Not found: the whole reply as it came.
  QString textBefore;
};

// A message that asks plainly for a memory tool, answered without generation.
struct ToolPreDetection {
  bool detected = false;
  std::optional<QString> toolName;
  std::optional<ToolArgs> arguments;
};

// Lets on-device models call registry tools through text alone, in two dialects: the generic
// "<tool>name</tool><args>{…}</args>" and the function-call markup of FunctionGemma models.
// Stateless; reads the registry, never changes it. UI thread only.
class LocalToolsBridge {
 public:
  // The tool section of the system prompt; empty when no tool is enabled.
  static QString generateToolSystemPrompt(const QString& modelId);
  static bool isFunctionGemma(const QString& modelId);
  static bool isModelCompatible(const QString& modelId);
  static LocalToolCallParse parseToolCall(const QString& reply, const QString& modelId, const QString& userMessage);
  // The text that goes back to the model.
  static QString formatToolResult(const ToolResult& result, const QString& modelId, const QString& toolName);
  static QString cleanupFunctionGemmaResponse(const QString& reply);

  // Before generation: a store, recall or list request for the cloud memory. Only when the
  // memory service has a key (`memoryConfigured`): without one the message is ordinary chat.
  static ToolPreDetection preDetectToolFromMessage(const QString& message, bool memoryConfigured);

  // The pieces, exposed for tests.
  static bool isVerySmallModel(const QString& modelId);
  static QString toFunctionGemmaDeclaration(const Tool& tool);
  static LocalToolCallParse parseGenericToolCall(const QString& reply);
  static LocalToolCallParse parseFunctionGemmaCall(const QString& reply, const QString& userMessage);
  static QString cleanJsonString(const QString& text);
  static ToolArgs extractArgsManually(const QString& cleaned, const QString& toolName);
  static ToolArgs parseFunctionGemmaArgs(const QString& text);
  static ToolArgs parseMalformedArgs(const QString& text);
  static std::optional<QString> mapToActualTool(const QString& name);
  static bool isMemoryStoreRequest(const QString& lowerMessage);
  static bool isMemoryRecallRequest(const QString& lowerMessage);
  static bool isMemoryListRequest(const QString& lowerMessage);
  static QString extractMemoryContent(const QString& message);
  static QString extractMemoryQuery(const QString& message);
  static std::optional<QString> inferToolFromUserMessage(const QString& message);
  static ToolArgs inferArgumentsFromUserMessage(const QString& toolName, const QString& message);
  static ToolArgs inferArgumentsFromContext(const QString& toolName, const QString& reply);
};

// Reads a local reply for a tool call while it streams. It gives what parseToolCall gives
// on the whole reply so far, but a piece costs only its own length until markup that can
// start a call has come: a tag named "tool" or after a registry tool, or FunctionGemma's
// end-of-call marker. UI thread only; one scanner a reply.
class LocalToolCallScanner {
 public:
  LocalToolCallScanner(QString modelId, QString userMessage);
  // `reply` is the whole reply so far: the previous one with text added at its end.
  // Found: the call; else none.
  std::optional<LocalToolCallParse> scan(const QString& reply);

 private:
  bool opensCall(const QString& reply);

  QString _modelId;
  QString _userMessage;
  bool _functionGemma;
  QSet<QString> _tagNames;  // "tool" and the registry's tool names
  qsizetype _longestTag = 0;
  qsizetype _scanFrom = 0;  // the first '<' not yet known to be no call tag
  qsizetype _seen = 0;
  bool _open = false;
};

}  // namespace corvelle::app
