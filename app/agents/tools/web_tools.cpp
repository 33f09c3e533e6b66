#include "agents/tools/web_tools.h"

#include "agents/tools/guarded_http.h"
#include "agents/tools/url_guard.h"
#include "platform/preferences.h"
#include "tools/tool_http.h"

#include <QRegularExpression>

#include <memory>
#include <optional>

namespace corvelle::app {

namespace {

QString webUrlArgument(const ToolArgs& args) {
  const auto it = args.is_object() ? args.find("url") : args.end();
  if (it == args.end() || !it->is_string())
    throw AgentToolError(ToolError::argument(QStringLiteral("\"url\" must be given as text")).textForm());
  return QString::fromStdString(it->get<std::string>());
}

// The model's headers; a name or value that would break the request line is refused.
ToolHttpHeaders webHeadersArgument(const ToolArgs& args) {
  ToolHttpHeaders out;
  const auto it = args.is_object() ? args.find("headers") : args.end();
  if (it == args.end() || it->is_null()) return out;
  const auto refuse = [] {
    return AgentToolError(
        ToolError::argument(QStringLiteral("\"headers\" must map header names to text values")).textForm());
  };
  if (!it->is_object()) throw refuse();
  static const QRegularExpression token(QStringLiteral("^[!#$%&'*+.^_`|~0-9A-Za-z-]+$"));
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) throw refuse();
    const QString key = QString::fromStdString(name);
    const QByteArray text = QByteArray::fromStdString(value.get<std::string>());
    if (!token.match(key).hasMatch() || text.contains('\r') || text.contains('\n') || text.contains('\0'))
      throw AgentToolError(
          ToolError::argument(QStringLiteral("header \"%1\" is not a valid HTTP header").arg(key)).textForm());
    out.append(qMakePair(key.toLatin1(), text));
  }
  return out;
}

// Cuts at `cap` UTF-16 units without splitting a surrogate pair.
QString webCut(const QString& text, qsizetype cap) {
  if (text.size() <= cap) return text;
  qsizetype end = cap;
  if (end > 0 && text.at(end - 1).isHighSurrogate()) --end;
  return text.left(end);
}

// Runs one request and turns its outcome into the text the model reads, or an AgentToolError
// with the failure's display text.
QCoro::Task<QString> webFetchText(GuardedHttpRequest request, qsizetype cap) {
  // Enough bytes for cap + 1 units in any encoding, so a longer body is known to be longer.
  request.maxBytes = 4 * (cap + 1);
  try {
    auto sending = guardedHttpRequest(std::move(request));
    const GuardedHttpResponse response = co_await std::move(sending);
    if (response.status < 200 || response.status > 299)
      throw ToolError::general(QStringLiteral("HTTP %1: %2").arg(response.status).arg(response.reason));
    co_return decodeHttpBody(response.body, response.contentType, response.truncated);
  } catch (const UrlGuardException& e) {
    throw AgentToolError(e.displayText());
  } catch (const ToolError& e) {
    throw AgentToolError(e.textForm());
  }
}

}  // namespace

QCoro::Task<QString> WebTools::readUrl(ToolArgs args) {
  // The call's token is current only until the lookup below suspends: kept for the request.
  const std::shared_ptr<ToolCancelToken> cancel = ToolCancelToken::current();
  const QString url = webUrlArgument(args);
  try {
    auto validating = UrlGuard::validate(url);
    co_await std::move(validating);
  } catch (const UrlGuardException& e) {
    throw AgentToolError(e.displayText());
  }
  const QString base =
      platform::Preferences::instance().getString(QStringLiteral("chat.page_reader_base_url"), QString()).trimmed();
  // No reader chosen: no page leaves the machine through one.
  if (base.isEmpty())
    throw AgentToolError(ToolError::general(QStringLiteral("No page reader service is set up")).textForm());
  GuardedHttpRequest request;
  request.url = base + url;
  request.headers = {{"Accept", "text/plain"}};
  request.limit = std::chrono::seconds(20);
  // The reader and every hop it redirects to pass the guard like any address: a reader that
  // answers with a redirect to this machine or its network reaches nothing there.
  std::optional<QCoro::Task<QString>> fetching;
  {
    ToolCancelToken::Scope current(cancel);
    fetching.emplace(webFetchText(std::move(request), kReadUrlCap));
  }
  const QString text = co_await std::move(*fetching);
  if (text.size() <= kReadUrlCap) co_return text;
  co_return webCut(text, kReadUrlCap) + QStringLiteral("\n\n[Content truncated]");
}

QCoro::Task<QString> WebTools::httpGet(ToolArgs args) {
  GuardedHttpRequest request;
  request.url = webUrlArgument(args);
  request.headers = webHeadersArgument(args);
  request.limit = std::chrono::seconds(15);
  auto fetching = webFetchText(std::move(request), kHttpBodyCap);
  const QString text = co_await std::move(fetching);
  co_return webCut(text, kHttpBodyCap);
}

QCoro::Task<QString> WebTools::httpPost(ToolArgs args) {
  GuardedHttpRequest request;
  request.method = "POST";
  request.url = webUrlArgument(args);
  request.headers = webHeadersArgument(args);
  // One content type, whatever case the model wrote the name in.
  const bool typed = std::any_of(request.headers.cbegin(), request.headers.cend(), [](const auto& header) {
    return header.first.compare("content-type", Qt::CaseInsensitive) == 0;
  });
  if (!typed) request.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
  const auto body = args.is_object() ? args.find("body") : args.end();
  if (body != args.end() && !body->is_null()) {
    if (!body->is_string())
      throw AgentToolError(ToolError::argument(QStringLiteral("\"body\" must be text")).textForm());
    request.body = QByteArray::fromStdString(body->get<std::string>());  // UTF-8 as the model wrote it
  }
  request.limit = std::chrono::seconds(15);
  auto fetching = webFetchText(std::move(request), kHttpBodyCap);
  const QString text = co_await std::move(fetching);
  co_return webCut(text, kHttpBodyCap);
}

std::optional<AgentToolHandler> WebTools::handlerFor(const QString& name) {
  if (name == u"read_url") return AgentToolHandler([](const ToolArgs& a) { return readUrl(a); });
  if (name == u"http_get") return AgentToolHandler([](const ToolArgs& a) { return httpGet(a); });
  if (name == u"http_post") return AgentToolHandler([](const ToolArgs& a) { return httpPost(a); });
  return std::nullopt;
}

}  // namespace corvelle::app
