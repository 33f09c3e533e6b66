#pragma once

// Who may talk to the local API: checks of the Host and Origin a request names, so that a
// web page cannot reach the server through a name of its own (DNS rebinding) or drive it
// from another site. Plain C++ so that the fuzz target can build it on its own.

#include <string>
#include <string_view>
#include <vector>

namespace corvelle::app::local_api {

// The host part of a Host value or URL authority ("[::1]:8080" -> "::1", "a.b:1" -> "a.b"),
// lower-cased, a trailing dot dropped; empty when it is malformed.
std::string hostOfAuthority(std::string_view authority);

// A loopback name or address: "localhost", a name under ".localhost", 127.0.0.0/8, "::1",
// or "0.0.0.0" (which reaches this machine).
bool isLoopbackHost(std::string_view host);

// The Host value names this machine: a loopback name or address, or one of
// `ownAddresses` (the machine's interface addresses, as text).
bool isAllowedHost(std::string_view hostHeader, const std::vector<std::string>& ownAddresses);

// A browser's Origin value comes from a page on this machine ("http://" or "https://"
// and an allowed host); "null" and anything else do not.
bool isAllowedOrigin(std::string_view origin, const std::vector<std::string>& ownAddresses);

}  // namespace corvelle::app::local_api
