// libFuzzer target: bytes as they could arrive on one connection, split into reads at
// places the input chooses, through the request reader, the Host and Origin checks, body
// decoding and the depth-bounded JSON parser.

#include "local_api/content_decoding.h"
#include "local_api/http_request_reader.h"
#include "local_api/json_depth.h"
#include "local_api/request_guard.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace corvelle::app::local_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets how large each read is, so one input also tries many splits.
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> own = {"192.168.1.5"};

  HttpLimits limits;
  limits.maxBodyBytes = 1 << 20;
  HttpRequestReader reader(limits);
  std::string pending;
  for (int requests = 0; requests < 16;) {
    if (pending.empty()) {
      if (rest.empty()) break;
      const std::size_t take = std::min(step, rest.size());
      pending.assign(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    const std::size_t used = reader.feed(pending);
    pending.erase(0, used);
    switch (reader.state()) {
      case HttpRequestReader::State::HeadReady: {
        const HttpHead& head = reader.head();
        if (const std::string* host = head.find("Host")) (void)isAllowedHost(*host, own);
        if (const std::string* origin = head.find("Origin")) (void)isAllowedOrigin(*origin, own);
        (void)head.keepAlive();
        (void)mediaType(head.find("Content-Type") ? *head.find("Content-Type") : std::string());
        reader.readBody();
        break;
      }
      case HttpRequestReader::State::Complete: {
        std::string body = reader.takeBody();
        if (auto codings = parseContentEncoding(reader.head().list("Content-Encoding")))
          (void)decodeContent(body, *codings, 1 << 20);
        nlohmann::json value;
        (void)parseJsonWithin(body, kMaxJsonDepth, value);
        reader.reset();
        ++requests;
        break;
      }
      case HttpRequestReader::State::Failed:
        return 0;
      default:
        if (used == 0 && pending.empty() && rest.empty()) return 0;
        break;
    }
  }
  return 0;
}
