#include "local_api/api_middleware.h"

#include <openssl/crypto.h>

#include <limits>

namespace corvelle::app::local_api {

std::optional<std::uint64_t> declaredLength(const std::optional<std::string>& contentLength) {
  if (!contentLength) return std::nullopt;
  std::string text = *contentLength;
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t");
  text = text.substr(first, last - first + 1);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::numeric_limits<std::uint64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

ApiReply requestTooLarge() {
  return errorResponse(413, QStringLiteral("Request body too large (limit 32 MB)."),
                       QStringLiteral("invalid_request_error"), QStringLiteral("request_too_large"));
}

std::optional<ApiReply> maxBodySizeMiddleware(std::optional<std::uint64_t> length) {
  if (length && *length > kMaxBodyBytes) return requestTooLarge();
  return std::nullopt;
}

std::optional<ApiReply> apiKeyMiddleware(const std::string& method, const std::string& path,
                                         const std::string& authorization, const std::string& key) {
  if (key.empty()) return std::nullopt;
  if (method == "GET" && path == "/") return std::nullopt;
  const std::string expected = "Bearer " + key;
  // Compared in constant time, so the reply's timing says nothing about the key.
  if (authorization.size() == expected.size() &&
      CRYPTO_memcmp(authorization.data(), expected.data(), expected.size()) == 0)
    return std::nullopt;
  return errorResponse(401, QStringLiteral("Invalid API key"), QStringLiteral("authentication_error"));
}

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

bool isPostRoute(Route route) { return route != Route::Health && route != Route::Models; }

}  // namespace corvelle::app::local_api
