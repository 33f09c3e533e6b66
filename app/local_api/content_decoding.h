#pragma once

// Request bodies sent compressed (Content-Encoding), unpacked with a cap on what comes out.
// Plain C++ (zlib, brotli) so that the fuzz target can build it on its own.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::app::local_api {

enum class ContentCoding { Gzip, Deflate, Brotli };

// The codings of the Content-Encoding items in the order they were applied ("identity"
// dropped); nullopt when one of them is not known here.
std::optional<std::vector<ContentCoding>> parseContentEncoding(const std::vector<std::string>& items);

enum class DecodeStatus { Ok, Invalid, TooLarge };

// Undoes `codings` on `body` in place, last applied first. Never produces more than
// `maxBytes`; on failure the body is left empty.
DecodeStatus decodeContent(std::string& body, const std::vector<ContentCoding>& codings, std::size_t maxBytes);

}  // namespace corvelle::app::local_api
