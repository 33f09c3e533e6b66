/*
 * Decides from text alone whether a Host or Origin value names this machine. An origin is stripped
 * to its authority, the authority to a bare host, and the host must then be a loopback name or
 * address or one of the caller's own addresses. Malformed input becomes an empty host, which is
 * refused. Nothing is resolved through DNS.
 */
#include "local_api/request_guard.h"

#include "local_api/http_request_reader.h"

#include <arpa/inet.h>

#include <algorithm>

namespace corvelle::app::local_api {

namespace {

// Checks the shape only; the port is dropped afterwards and not compared with anything. An empty
// port, as in "a.b:", is malformed.
bool isPortText(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string hostOfAuthority(std::string_view authority) {
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPortText(rest.substr(1)))) return {};
    // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give "::1".
    host = std::string(authority.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return {};
  } else {
    // An IPv6 address needs its brackets: bare "::1" splits at the last colon into ":" and port
    // "1", and ":" fails the character check.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      if (!isPortText(authority.substr(colon + 1))) return {};
      authority = authority.substr(0, colon);
    }
    host = std::string(authority);
    std::transform(host.begin(), host.end(), host.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // Drops one dot, so "localhost." equals "localhost"; a lone "." becomes empty and is refused.
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty() || !std::all_of(host.begin(), host.end(), isHostNameChar)) return {};
  }
  return host;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "0.0.0.0" || host == "::1") return true;
  // The suffix has 10 characters, so a longer host has something before the dot: "app.localhost"
  // passes, "mylocalhost" does not.
  if (host.size() > 10 && host.substr(host.size() - 10) == ".localhost") return true;
  in_addr v4{};
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

bool isAllowedHost(std::string_view hostHeader, const std::vector<std::string>& ownAddresses) {
  const std::string host = hostOfAuthority(hostHeader);
  if (host.empty()) return false;
  if (isLoopbackHost(host)) return true;
  // An exact text comparison, so the caller's addresses must come without port or brackets.
  return std::find(ownAddresses.begin(), ownAddresses.end(), host) != ownAddresses.end();
}

bool isAllowedOrigin(std::string_view origin, const std::vector<std::string>& ownAddresses) {
  std::string_view authority;
  if (origin.size() > 7 && equalsIgnoringCase(origin.substr(0, 7), "http://"))
    authority = origin.substr(7);
  else if (origin.size() > 8 && equalsIgnoringCase(origin.substr(0, 8), "https://"))
    authority = origin.substr(8);
  else
    return false;
  // One closing slash is tolerated. Any path, query, fragment or user info that remains refuses
  // the origin before its host is looked at.
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return isAllowedHost(authority, ownAddresses);
}

}  // namespace corvelle::app::local_api
