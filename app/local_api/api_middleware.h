#pragma once

#include "local_api/api_reply.h"
#include "local_api/http_request_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::app::local_api {

// The largest body a request may declare: 32 MiB.
inline constexpr std::uint64_t kMaxBodyBytes = 33554432;

// 400 for an HTTP/1.1 request without one Host; 403 when the Host names another machine
// (a page that reached the server through a name of its own) or a browser sends the
// request from another site (Origin, Sec-Fetch-Site). `ownAddresses` are the machine's
// interface addresses.
std::optional<ApiReply> hostAndOriginCheck(const HttpHead& head, const std::vector<std::string>& ownAddresses);

// 415 unless the body is JSON ("application/json", any parameters) in an encoding that
// can be unpacked here.
std::optional<ApiReply> contentTypeCheck(const HttpHead& head);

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
