#pragma once

// An incremental reader of HTTP/1.1 requests with hard limits on the head and the body.
// It knows nothing of sockets or of the API: bytes go in, a parsed head and a de-chunked
// body come out, or an error with the status to answer. Plain C++ so that it can be
// built on its own (the fuzz target does).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::app::local_api {

struct HttpLimits {
  // Request line, header fields and their line ends together.
  std::size_t maxHeadBytes = 64 * 1024;
  std::size_t maxHeaderCount = 100;
  std::uint64_t maxBodyBytes = 33554432;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpHead {
  std::string method;
  // The target as sent, and its path without the query. For a target in absolute form
  // ("http://host/path"), `authority` holds its host part.
  std::string target;
  std::string path;
  std::string authority;
  int minorVersion = 1;  // HTTP/1.<minorVersion>
  std::vector<HttpHeader> headers;

  // The first value of a header (names in any case); null when absent.
  const std::string* find(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Every value of a header, comma-separated lists split and trimmed, empty items dropped.
  std::vector<std::string> list(std::string_view name) const;
  // Whether the client wants the connection kept after the reply.
  bool keepAlive() const;
  bool expectsContinue() const;
};

// A request that cannot be read: answered with `status`, then the connection closes,
// since the framing of whatever follows is unknown.
struct HttpError {
  int status = 400;
  std::string message;
  std::string code;
};

enum class BodyFraming { None, Length, Chunked };

class HttpRequestReader {
 public:
  enum class State {
    Head,       // reading the request line and header fields
    HeadReady,  // the head is in; the caller decides whether the body is read
    Body,       // reading the body
    Complete,   // head and body are in
    Failed,     // error() says why
  };

  explicit HttpRequestReader(HttpLimits limits = {});

  // Takes bytes from `data` and returns how many it used. It stops using bytes at
  // HeadReady and Complete, so whatever follows (a pipelined request) stays with the
  // caller.
  std::size_t feed(std::string_view data);

  State state() const { return _state; }
  const HttpHead& head() const { return _head; }
  BodyFraming framing() const { return _framing; }
  // The declared length (saturated at the largest value); 0 without one.
  std::uint64_t contentLength() const { return _contentLength; }
  // Moves on from HeadReady to reading the body (straight to Complete when there is none).
  void readBody();
  const std::string& body() const { return _body; }
  std::string takeBody() { return std::move(_body); }
  const HttpError& error() const { return _error; }
  // Some byte of a request (beyond blank lines) has arrived.
  bool started() const { return _started; }
  // Ready for the next request on the same connection.
  void reset();

 private:
  std::size_t feedHead(std::string_view data);
  std::size_t feedBody(std::string_view data);
  std::size_t feedChunked(std::string_view data);
  bool parseHead();
  bool parseRequestLine(std::string_view line);
  bool parseFraming();
  void fail(int status, std::string message, std::string code);

  enum class ChunkStep { Size, Data, DataEnd, Trailer };

  HttpLimits _limits;
  State _state = State::Head;
  HttpHead _head;
  BodyFraming _framing = BodyFraming::None;
  std::uint64_t _contentLength = 0;
  std::string _body;
  HttpError _error;
  bool _started = false;

  std::string _buffer;         // the head, or the current chunk-size or trailer line
  std::size_t _scanned = 0;    // how far _buffer has been searched for line ends
  std::size_t _lineCount = 0;  // line ends seen in the head
  ChunkStep _chunkStep = ChunkStep::Size;
  std::uint64_t _chunkLeft = 0;
  std::size_t _trailerBytes = 0;
  std::size_t _trailerCount = 0;
};

// The media type of a Content-Type value, lower-cased, parameters dropped.
std::string mediaType(std::string_view contentType);

bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace corvelle::app::local_api
