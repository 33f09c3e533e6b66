/*
 * Judges a request by its method, path and headers. Each check returns an empty optional to let
 * the request go on, or a finished error reply, so a caller can run them in turn and stop at the
 * first reply. Nothing is kept between calls; the key and the machine's addresses are passed in.
 * For the route lookup an empty optional means no match, not a pass.
 */
#include "local_api/api_middleware.h"

#include "local_api/content_decoding.h"
#include "local_api/request_guard.h"

namespace corvelle::app::local_api {

std::optional<ApiReply> hostAndOriginCheck(const HttpHead& head, const std::vector<std::string>& ownAddresses) {
  const QString type = QStringLiteral("invalid_request_error");
  const std::size_t hosts = head.count("Host");
  // Two Host fields are refused even when the target is in absolute form. An HTTP/1.0 request may
  // leave Host out; without an authority either, `host` below is null and just the origin test
  // applies.
  if (hosts > 1 || (hosts == 0 && head.minorVersion >= 1 && head.authority.empty()))
    return errorResponse(400, QStringLiteral("The request must name its host once (Host header)."), type,
                         QStringLiteral("invalid_host"));
  // A target in absolute form names the host itself.
  const std::string* host = head.authority.empty() ? head.find("Host") : &head.authority;
  if (host && !isAllowedHost(*host, ownAddresses))
    return errorResponse(403, QStringLiteral("The request names a host other than this machine."), type,
                         QStringLiteral("forbidden_host"));
  const std::string* site = head.find("Sec-Fetch-Site");
  const std::string* origin = head.find("Origin");
  // Of the Sec-Fetch-Site values just "cross-site" refuses; otherwise Origin still decides. A
  // client that sends neither field passes.
  if ((site && equalsIgnoringCase(*site, "cross-site")) || (origin && !isAllowedOrigin(*origin, ownAddresses)))
    return errorResponse(403, QStringLiteral("Requests from web pages of other sites are not accepted."), type,
                         QStringLiteral("forbidden_origin"));
  return std::nullopt;
}

std::optional<ApiReply> contentTypeCheck(const HttpHead& head) {
  const std::string* contentType = head.find("Content-Type");
  if (!contentType || mediaType(*contentType) != "application/json")
    return errorResponse(415, QStringLiteral("The request body must be JSON (Content-Type: application/json)."),
                         QStringLiteral("invalid_request_error"), QStringLiteral("unsupported_media_type"));
  // Parsed just to see whether the codings are known. An empty list is still a success, so a body
  // without Content-Encoding passes.
  if (!parseContentEncoding(head.list("Content-Encoding")))
    return errorResponse(415, QStringLiteral("Unsupported Content-Encoding (gzip, deflate and br are accepted)."),
                         QStringLiteral("invalid_request_error"), QStringLiteral("unsupported_content_encoding"));
  return std::nullopt;
}

ApiReply requestTooLarge() {
  return errorResponse(413, QStringLiteral("Request body too large (limit 32 MB)."),
                       QStringLiteral("invalid_request_error"), QStringLiteral("request_too_large"));
}

std::optional<ApiReply> maxBodySizeMiddleware(std::optional<std::uint64_t> length) {
  // A length of exactly 33554432 passes, 33554433 does not.
  if (length && *length > kMaxBodyBytes) return requestTooLarge();
  return std::nullopt;
}

std::optional<ApiReply> apiKeyMiddleware(const std::string& method, const std::string& path,
                                         const std::string& authorization, const std::string& key) {
  if (key.empty()) return std::nullopt;
  if (method == "GET" && path == "/") return std::nullopt;
  const std::string expected = "Bearer " + key;
  // Compared in constant time, so the reply's timing says nothing about the key.
  if (authorization.size() == expected.size()) {
    // Volatile, so the loop is not cut short at the first difference.
    volatile unsigned char difference = 0;
    // XOR gives 0 for equal bytes and OR keeps a bit once it is set: 'a' against 'b' leaves 3,
    // which later matches cannot clear.
    for (std::size_t i = 0; i < expected.size(); ++i)
      difference = static_cast<unsigned char>(difference | (authorization[i] ^ expected[i]));
    if (difference == 0) return std::nullopt;
  }
  return errorResponse(401, QStringLiteral("Invalid API key"), QStringLiteral("authentication_error"));
}

// A known path under the wrong method gives nothing, just like an unknown path, so the result
// cannot tell the two apart.
std::optional<Route> findRoute(const std::string& method, const std::string& path) {
  if (method == "GET" || method == "HEAD") {
    if (path == "/") return Route::Health;
    if (path == "/v1/models") return Route::Models;
    return std::nullopt;
  }
  if (method == "POST") {
    if (path == "/v1/chat/completions") return Route::ChatCompletions;
    if (path == "/v1/completions") return Route::Completions;
    if (path == "/v1/embeddings") return Route::Embeddings;
    if (path == "/v1/tokenize") return Route::Tokenize;
  }
  return std::nullopt;
}

// Decided by exclusion: a new GET route has to be added here, or it counts as a POST route.
bool isPostRoute(Route route) { return route != Route::Health && route != Route::Models; }

}  // namespace corvelle::app::local_api
