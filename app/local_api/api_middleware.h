#pragma once

#include "local_api/api_reply.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvelle::app::local_api {

// The largest body a request may declare: 32 MiB.
inline constexpr std::uint64_t kMaxBodyBytes = 33554432;

// The declared Content-Length; nullopt when there is none or it is not a number. Values
// beyond 64 bits saturate.
std::optional<std::uint64_t> declaredLength(const std::optional<std::string>& contentLength);

// 413 for a declared length above the limit; nothing for none or a smaller one.
std::optional<ApiReply> maxBodySizeMiddleware(std::optional<std::uint64_t> length);
ApiReply requestTooLarge();

// 401 unless no key is set, the request is GET "/", or the authorization header is
// exactly "Bearer " + key.
std::optional<ApiReply> apiKeyMiddleware(const std::string& method, const std::string& path,
                                         const std::string& authorization, const std::string& key);

enum class Route { Health, Models, ChatCompletions, Completions, Embeddings, Tokenize };

// The route of a method and exact path; HEAD finds the GET routes.
std::optional<Route> findRoute(const std::string& method, const std::string& path);
bool isPostRoute(Route route);

}  // namespace corvelle::app::local_api
