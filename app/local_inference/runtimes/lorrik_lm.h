#pragma once

#include <QByteArray>
#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <optional>

namespace corvelle::app {

// One event of a tool-use stream.
struct LorrikStreamEvent {
  enum class Kind { TextDelta, ToolCallEvent, StreamDone };
  Kind kind = Kind::TextDelta;
  QString text;                       // TextDelta
  QString name;                       // ToolCallEvent
  QString callId;                     // ToolCallEvent
  nlohmann::ordered_json arguments;   // ToolCallEvent: the decoded "argsJson" object
  std::optional<QString> stopReason;  // StreamDone

  // Decodes an event map by its "type"; throws InferenceError for an unknown type or
  // arguments that are not a JSON object.
  static LorrikStreamEvent fromChannelMap(const QVariantMap& map);
};

// The LiteRT-LM plug-in's channel calls besides those of LiteRTRuntime: the drafter
// question and native tool use.
class LorrikLm {
 public:
  static constexpr const char* kMethods = "com.example.lorrik/methods";
  static constexpr const char* kStream = "com.example.lorrik/stream";

  // Any failure reads as false.
  static QCoro::Task<bool> hasSpeculativeDecodingSupport(QString modelPath);
  static QCoro::AsyncGenerator<LorrikStreamEvent> sendMessageWithToolsStream(QString prompt);
  static QCoro::AsyncGenerator<LorrikStreamEvent> continueConversation();
  static QCoro::Task<> addToolResult(QString callId, QString resultJson, QString toolName);
};

}  // namespace corvelle::app
