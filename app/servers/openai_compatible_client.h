#pragma once

#include "app_services/cancel_token.h"
#include "app_services/event_stream_lines.h"
#include "servers/ollama_profiles.h"

#include <QByteArray>
#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace corvelle::app {

// A status other than the expected one from an OpenAI-compatible server.
class CompatServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CompatSseChunk {
  QString content;
  QString reasoning;
};

struct CompatUsage {
  qint64 promptTokens = 0;
  qint64 completionTokens = 0;
};

// One executed tool call, handed back to the model after a tool pass.
struct CompatToolResult {
  QString toolCallId;
  QString toolName;
  QString content;
};

using CompatUsageCallback = std::function<void(qint64 promptTokens, qint64 completionTokens)>;

// Turns the event lines of a streamed reply into text pieces, with reasoning framed by
// "<think>" and "</think>". Bytes may arrive split anywhere, characters included.
class CompatStreamDecoder {
 public:
  // A line longer than this is no reply a server means; it ends the stream with an error.
  static constexpr qsizetype kMaxLineBytes = 8 * 1024 * 1024;
  explicit CompatStreamDecoder(CompatUsageCallback onUsage = {}) : _onUsage(std::move(onUsage)) {}
  // The pieces of the lines this read completes; sets done() at "data: [DONE]".
  QStringList feed(const QByteArray& bytes);
  // The body ended without "data: [DONE]": the last line and the closing marker.
  QStringList finish();
  bool done() const { return _done; }

 private:
  void line(const QString& text, QStringList& out);
  CompatUsageCallback _onUsage;
  EventStreamLines _lines;
  bool _thinking = false;
  bool _done = false;
};

// The client of servers that speak the OpenAI chat-completions and model-list routes.
// Holds no state; every request goes through the app's shared HTTP client.
class OpenAICompatibleClient {
 public:
  static const QStringList& stopList();

  static nlohmann::ordered_json buildChatBody(const QString& model, const nlohmann::ordered_json& messages, bool stream,
                                              double temperature, int maxTokens,
                                              const std::optional<nlohmann::ordered_json>& tools = std::nullopt,
                                              const std::optional<nlohmann::ordered_json>& extraBody = std::nullopt);
  static CompatSseChunk parseSseChunk(const QString& line);
  static std::optional<CompatUsage> parseUsageChunk(const QString& line);
  static QStringList parseModelsResponse(const QByteArray& body);
  // The text alone without images, else a text part then one PNG data-URL part an image.
  static nlohmann::ordered_json buildUserContent(const QString& text, const QStringList& base64Images);
  static nlohmann::ordered_json buildToolFollowupMessages(const nlohmann::ordered_json& assistantMessage,
                                                          const nlohmann::ordered_json& messages,
                                                          const QList<CompatToolResult>& results);

  // Non-streamed; the whole exchange within 120 s. Throws CompatServerError on a status
  // other than 200, ServerHttpError below HTTP, std::exception for a body that is not an
  // object.
  static QCoro::Task<nlohmann::ordered_json> chatCompletion(QString host, HeaderMap headers, QString model,
                                                            nlohmann::ordered_json messages, int maxTokens,
                                                            double temperature = 0.7,
                                                            std::optional<nlohmann::ordered_json> tools = std::nullopt);
  // Streamed text pieces; the request starts at the first read. Dropping the generator
  // aborts the request.
  static QCoro::AsyncGenerator<QString> streamChat(QString host, std::optional<HeaderMap> headers, QString model,
                                                   nlohmann::ordered_json messages, int maxTokens, double temperature,
                                                   std::optional<nlohmann::ordered_json> extraBody = std::nullopt,
                                                   CompatUsageCallback onUsage = {},
                                                   std::shared_ptr<CancelToken> cancel = {});
  static QCoro::Task<QStringList> fetchModels(QString host, HeaderMap headers);
  // Completes on any HTTP answer within 5 s; throws on no connection or the time-out.
  static QCoro::Task<> verifyHost(QString host, HeaderMap headers, QNetworkAccessManager* client = nullptr);
};

// Options of an Ollama chat request from the chat's model parameters; none when empty.
std::optional<nlohmann::ordered_json> buildOllamaRawOptions(const nlohmann::ordered_json& modelParameters,
                                                            std::optional<int> numPredict);
int resolveCompatMaxTokens(int appMaxTokens, std::optional<int> profileMaxTokens);

// Whether a server model takes images, judged by its name (and Ollama's "families").
bool isOnlineVisionModel(const QString& modelName, const QStringList& families = {});

}  // namespace corvelle::app
