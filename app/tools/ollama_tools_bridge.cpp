/*
 * Posts JSON to an Ollama server's /api/show and /api/chat routes and turns the replies into tool
 * results and a closing answer. A caller passes the raw reply of chatCompletionWithTools to
 * executeToolCalls, then gives that same reply, the results and the original messages to
 * getFinalResponse, which rebuilds the conversation from them. Both chat requests throw on a
 * status other than 200 or a body that is not a JSON object, while the probe swallows such
 * failures and falls back on the model's name. The only shared state is the pair of request time
 * limits.
 */
#include "tools/ollama_tools_bridge.h"

#include "tools/tool_http.h"

#include <QRegularExpression>
#include <QUrl>

namespace corvelle::app {

namespace {

std::chrono::milliseconds& probeLimit() {
  static std::chrono::milliseconds limit{10000};
  return limit;
}
std::chrono::milliseconds& chatLimit() {
  static std::chrono::milliseconds limit{60000};
  return limit;
}

ToolHttpHeaders requestHeaders(const OllamaToolsBridge::Headers& given) {
  ToolHttpHeaders out{{"Content-Type", "application/json"}};
  for (const auto& [name, value] : given) {
    // A given header of the same name replaces the default one.
    out.removeIf([&](const auto& h) { return QString::fromLatin1(h.first).compare(name, Qt::CaseInsensitive) == 0; });
    // The removal runs before every push, so of two given headers whose names differ only in case,
    // the later one stays.
    out.push_back({name.toUtf8(), value.toUtf8()});
  }
  return out;
}

// Strips all trailing slashes first, because `path` brings its own: "host//" with "/api/chat"
// gives "host/api/chat".
QUrl route(const QString& baseUrl, const char* path) {
  QString base = baseUrl;
  while (base.endsWith(u'/')) base.chop(1);
  return QUrl(base + QString::fromLatin1(path));
}

// The dot in "llama3." matters: "llama3.1" matches, a plain "llama3" does not.
bool nameSuggestsTools(const QString& modelName) {
  return modelName.contains(QStringLiteral("llama3.")) || modelName.contains(QStringLiteral("mistral")) ||
         modelName.contains(QStringLiteral("gemma"));
}

}  // namespace

// The limits are process-wide and stay until set again; they apply to requests created afterwards.
void OllamaToolsBridge::setLimitsForTesting(std::chrono::milliseconds probe, std::chrono::milliseconds chat) {
  probeLimit() = probe;
  chatLimit() = chat;
}

QCoro::Task<bool> OllamaToolsBridge::modelSupportsTools(QString baseUrl, QString modelName, Headers headers) {
  // The small models are turned away before any request. "tinyllama" also contains "llama", so the
  // family test further down could otherwise accept it.
  const QString lower = modelName.toLower();
  for (const char* small : {"smollm", "tinyllama", "phi-1", "stablelm-zephyr", "orca-mini"})
    if (lower.contains(QString::fromLatin1(small))) co_return false;
  try {
    ToolArgs body{{"name", modelName.toStdString()}};
    auto request = toolHttpRequest("POST", route(baseUrl, "/api/show"), requestHeaders(headers),
                                   QByteArray::fromStdString(body.dump()), probeLimit());
    const ToolHttpResponse response = co_await std::move(request);
    if (response.status == 200) {
      // With exceptions switched off, a body that is not JSON parses to a discarded value, which
      // fails the is_object test and leaves the decision to the name.
      const ToolArgs reply = ToolArgs::parse(response.body.toStdString(), nullptr, false);
      if (reply.is_object() && reply.contains("details") && reply["details"].is_object()) {
        const ToolArgs& details = reply["details"];
        if (details.contains("parameter_size") && details["parameter_size"].is_string()) {
          // Upper-casing the text lets "7b" match as well. The number is brought to billions:
          // "137M" becomes 0.137 and is refused, "7.2B" stays 7.2 and goes on to the family test.
          // A number that does not convert, such as "1.2.3", counts as 0 and is refused too.
          static const QRegularExpression size(QStringLiteral("([\\d.]+)([MBK])"));
          const auto m = size.match(QString::fromStdString(details["parameter_size"].get<std::string>()).toUpper());
          if (m.hasMatch()) {
            bool ok = false;
            double billions = m.captured(1).toDouble(&ok);
            if (!ok) billions = 0;
            if (m.captured(2) == u"M") billions /= 1000;
            if (m.captured(2) == u"K") billions /= 1000000;
            if (billions < 1) co_return false;
          }
        }
        if (details.contains("families") && details["families"].is_array()) {
          for (const auto& family : details["families"]) {
            // A family that is not a string is searched in its JSON text, since get<std::string>()
            // would throw and end the probe's reading of the reply.
            const QString text = (family.is_string() ? QString::fromStdString(family.get<std::string>())
                                                     : QString::fromStdString(family.dump()))
                                     .toLower();
            if (text.contains(QStringLiteral("llama")) || text.contains(QStringLiteral("mistral")) ||
                text.contains(QStringLiteral("gemma")))
              co_return true;
          }
        }
      }
    }
  } catch (...) {
  }
  // Reached after a failed request, another status, unusable details, or families that match none
  // of the three names.
  co_return nameSuggestsTools(modelName);
}

QCoro::Task<ToolArgs> OllamaToolsBridge::chatCompletionWithTools(Headers headers, QString baseUrl, qint64 keepAlive,
                                                                 ToolArgs messages, QString modelName, ToolArgs tools) {
  ToolArgs body = ToolArgs::object();
  body["model"] = modelName.toStdString();
  body["messages"] = std::move(messages);
  body["tools"] = std::move(tools);
  // The reply is parsed as one JSON document; a streamed reply would arrive as many objects and
  // fail that parse.
  body["stream"] = false;
  body["keep_alive"] = keepAlive;
  auto request = toolHttpRequest("POST", route(baseUrl, "/api/chat"), requestHeaders(headers),
                                 QByteArray::fromStdString(body.dump()), chatLimit());
  const ToolHttpResponse response = co_await std::move(request);
  if (response.status != 200)
    throw ToolError::general(
        QStringLiteral("Ollama request failed: %1 - %2").arg(response.status).arg(QString::fromUtf8(response.body)));
  ToolArgs reply = ToolArgs::parse(response.body.toStdString(), nullptr, false);
  if (!reply.is_object()) throw ToolError::format(QStringLiteral("the reply is not a JSON object"));
  co_return reply;
}

QCoro::Task<QList<ToolResult>> OllamaToolsBridge::executeToolCalls(ToolArgs reply, ToolConfirmation confirm) {
  QList<ToolResult> results;
  // A reply without tool calls is an ordinary answer, so it gives an empty list and no error.
  if (!reply.is_object() || !reply.contains("message") || !reply["message"].is_object()) co_return results;
  const ToolArgs& message = reply["message"];
  if (!message.contains("tool_calls") || !message["tool_calls"].is_array()) co_return results;
  const ToolArgs calls = message["tool_calls"];
  for (const auto& entry : calls) {
    // A part of the wrong type throws out of the whole method, and the results gathered so far are
    // lost with it. An entry that merely lacks "function" or "name" is skipped and leaves no
    // result.
    if (!entry.is_object()) throw ToolError::format(QStringLiteral("a tool call is not an object"));
    if (!entry.contains("function")) continue;
    const ToolArgs& function = entry["function"];
    if (!function.is_object()) throw ToolError::format(QStringLiteral("a tool call's function is not an object"));
    if (!function.contains("name")) continue;
    if (!function["name"].is_string()) throw ToolError::format(QStringLiteral("a tool call's name is not a text"));
    ToolArgs arguments = ToolArgs::object();
    if (function.contains("arguments")) {
      if (!function["arguments"].is_object())
        throw ToolError::format(QStringLiteral("a tool call's arguments are not an object"));
      arguments = function["arguments"];
    }
    const QString name = QString::fromStdString(function["name"].get<std::string>());
    // Calls run one after another, so the results keep the order of the calls. If a reply names
    // the same tool twice, the second call comes back as a failed result when it starts within the
    // executor's half-second spacing.
    try {
      auto run = ToolExecutor::executeTool(name, arguments, confirm);
      results.push_back(co_await std::move(run));
    } catch (const std::exception& e) {
      results.push_back(ToolResult::failure(name, arguments, toolErrorText(e)));
    }
  }
  co_return results;
}

QCoro::Task<ToolArgs> OllamaToolsBridge::getFinalResponse(Headers headers, QString baseUrl, ToolArgs firstReply,
                                                          qint64 keepAlive, ToolArgs messages, QString modelName,
                                                          QList<ToolResult> results) {
  ToolArgs all = messages.is_array() ? messages : ToolArgs::array();
  if (firstReply.is_object() && firstReply.contains("message") && firstReply["message"].is_object()) {
    const ToolArgs& message = firstReply["message"];
    // The assistant's turn must stand before the tool messages that answer it. Its calls are
    // copied from the first reply, but its text is replaced by an empty one.
    ToolArgs assistant = ToolArgs::object();
    assistant["role"] = "assistant";
    assistant["content"] = "";
    assistant["tool_calls"] = message.contains("tool_calls") ? message["tool_calls"] : ToolArgs();
    all.push_back(std::move(assistant));
  }
  // Tool messages carry neither a tool name nor a call id, so their order is the only link to the
  // calls above. Failures are sent as text too, so the model learns of them.
  for (const ToolResult& r : results) {
    const QString content =
        r.success ? r.result
                  : QStringLiteral("Tool execution failed: ") + r.error.value_or(QStringLiteral("Unknown error"));
    all.push_back(ToolArgs{{"role", "tool"}, {"content", content.toStdString()}});
  }
  // No "tools" entry here: the model is offered no tools in this round.
  ToolArgs body = ToolArgs::object();
  body["model"] = modelName.toStdString();
  body["messages"] = std::move(all);
  body["stream"] = false;
  body["keep_alive"] = keepAlive;
  auto request = toolHttpRequest("POST", route(baseUrl, "/api/chat"), requestHeaders(headers),
                                 QByteArray::fromStdString(body.dump()), chatLimit());
  const ToolHttpResponse response = co_await std::move(request);
  if (response.status != 200)
    throw ToolError::general(QStringLiteral("Ollama request failed: %1").arg(response.status));
  ToolArgs reply = ToolArgs::parse(response.body.toStdString(), nullptr, false);
  if (!reply.is_object()) throw ToolError::format(QStringLiteral("the reply is not a JSON object"));
  co_return reply;
}

}  // namespace corvelle::app
