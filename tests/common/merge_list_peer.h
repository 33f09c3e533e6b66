#pragma once

// The text-encoder merge list the catalogue's image models name, served by a loopback hub.

#include <httplib.h>

#include <string>

namespace corvelle::test {

// Where the catalogue's image models take their merge list from, below the hub's base.
inline constexpr const char* kCatalogueMergeListPath = "/openai/clip-vit-large-patch14/resolve/main/merges.txt";

// A small list of the published file's shape.
inline std::string smallMergeList() { return "#version: 0.2\nt h\nth e</w>\na n\n"; }

inline void serveMergeList(httplib::Server& server, std::string body = smallMergeList()) {
  server.Get(kCatalogueMergeListPath,
             [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
}

}  // namespace corvelle::test
