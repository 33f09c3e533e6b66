/*
 * Turns bytes arriving in pieces of any size into a request head and a de-chunked body, or into an
 * error with its status. State decides what feed() does: head bytes gather until a blank line, are
 * parsed in one go, and the reader then waits at HeadReady. From there it takes no more bytes
 * until readBody() is called, which gives the caller a chance to look at the head first. Body
 * bytes are then taken by declared length or chunk by chunk. One buffer serves first the head and
 * then the chunk lines, so each stage must leave it empty for the next.
 */
#include "local_api/http_request_reader.h"

#include <algorithm>
#include <limits>

namespace corvelle::app::local_api {

namespace {

constexpr std::uint64_t kMaxUint64 = std::numeric_limits<std::uint64_t>::max();
// A chunk-size line: hex digits and maybe an extension; longer ones are not honest.
constexpr std::size_t kMaxChunkLine = 1024;

// Only ASCII letters change, whatever the locale, so header names compare the same on every
// machine.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes an unsigned char so that bytes from 0x80 up arrive as large values, not negative ones;
// they fall to the default case and are refused.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Bytes from 0x80 up pass, so UTF-8 values are kept as sent. A carriage return, a NUL or another
// control character inside a value does not pass; tab is the one exception.
bool isFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The line without its end ("\n" or "\r\n").
std::string_view stripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Only one carriage return goes. In "a: b\r\r\n" the other stays in the line and the field value
  // check then refuses it.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Decimal digits only, saturating; false for anything else (signs, spaces, nothing).
bool parseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, so nothing wraps. With 1844674407370955161 so far,
    // a next digit of 5 gives exactly the largest value, while 6 exceeds the bound and saturates.
    // Once saturated, the value stays there for the remaining digits, which are still checked.
    value = value > (kMaxUint64 - digit) / 10 ? kMaxUint64 : value * 10 + digit;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string mediaType(std::string_view contentType) {
  const auto semicolon = contentType.find(';');
  // Without a semicolon the position is npos, and substr then takes the whole text. "Text/HTML;
  // charset=x" gives "text/html".
  const std::string_view type = trim(contentType.substr(0, semicolon));
  std::string out(type);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The pointer leads into `headers`, so it holds only until that list changes or the reader is
// reset.
const std::string* HttpHead::find(std::string_view name) const {
  for (const auto& header : headers) {
    if (equalsIgnoringCase(header.name, name)) return &header.value;
  }
  return nullptr;
}

// Counts header fields, not list items: one "Content-Length: 5, 5" counts as 1. A field with an
// empty value still counts, which list() would not show.
std::size_t HttpHead::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [name](const HttpHeader& header) {
    return equalsIgnoringCase(header.name, name);
  }));
}

std::vector<std::string> HttpHead::list(std::string_view name) const {
  std::vector<std::string> items;
  for (const auto& header : headers) {
    if (!equalsIgnoringCase(header.name, name)) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = trim(rest.substr(0, comma));
      if (!item.empty()) items.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return items;
}

// "close" wins over "keep-alive" wherever the two stand. With neither, HTTP/1.1 keeps the
// connection and HTTP/1.0 does not.
bool HttpHead::keepAlive() const {
  bool close = false;
  bool keep = false;
  for (const auto& token : list("Connection")) {
    if (equalsIgnoringCase(token, "close")) close = true;
    if (equalsIgnoringCase(token, "keep-alive")) keep = true;
  }
  if (close) return false;
  return minorVersion >= 1 || keep;
}

bool HttpHead::expectsContinue() const {
  const std::string* expect = find("Expect");
  return expect && equalsIgnoringCase(trim(*expect), "100-continue");
}

HttpRequestReader::HttpRequestReader(HttpLimits limits) : _limits(limits) {}

// Returns everything but the limits to its starting value. It is also the only way out of Complete
// and Failed, where feed() takes nothing.
void HttpRequestReader::reset() {
  _state = State::Head;
  _head = HttpHead();
  _framing = BodyFraming::None;
  _contentLength = 0;
  _body.clear();
  // Clearing alone would keep the capacity, so an idle connection could go on holding the memory
  // of its last large body.
  _body.shrink_to_fit();
  _error = HttpError();
  _started = false;
  _buffer.clear();
  _buffer.shrink_to_fit();
  _scanned = 0;
  _lineCount = 0;
  _chunkStep = ChunkStep::Size;
  _chunkLeft = 0;
  _trailerBytes = 0;
  _trailerCount = 0;
}

// Partial input is dropped at once, but the head parsed so far stays. Callers must return right
// after this, as the buffer they may hold views into is now empty.
void HttpRequestReader::fail(int status, std::string message, std::string code) {
  _state = State::Failed;
  _error = HttpError{status, std::move(message), std::move(code)};
  _buffer.clear();
  _body.clear();
}

std::size_t HttpRequestReader::feed(std::string_view data) {
  switch (_state) {
    case State::Head:
      return feedHead(data);
    case State::Body:
      return feedBody(data);
    // HeadReady lands here too: 0 means the bytes are still the caller's, to be offered again
    // after readBody() or reset().
    default:
      return 0;
  }
}

// Collects whole lines across calls. A line cut off by the end of `data` stays in the buffer, and
// `_scanned` keeps pointing at its start, so "GET / HT" followed by "TP/1.1\r\n" is seen as one
// line.
std::size_t HttpRequestReader::feedHead(std::string_view data) {
  std::size_t used = 0;
  while (used < data.size()) {
    if (!_started) {
      // Blank lines before a request line are ignored.
      const char c = data[used];
      if (c == '\r' || c == '\n') {
        ++used;
        continue;
      }
      _started = true;
    }
    const auto newline = data.find('\n', used);
    const std::size_t end = newline == std::string_view::npos ? data.size() : newline + 1;
    // Checked before appending, so the buffer never outgrows the limit even when one call brings a
    // huge line. Blank lines skipped before the request are not counted.
    if (_buffer.size() + (end - used) > _limits.maxHeadBytes) {
      fail(431, "Request header fields too large (at most 100 fields and 64 KB).", "request_header_fields_too_large");
      return end;
    }
    _buffer.append(data.substr(used, end - used));
    used = end;
    if (newline == std::string_view::npos) break;

    const std::string_view line = stripLineEnd(std::string_view(_buffer).substr(_scanned));
    _scanned = _buffer.size();
    if (line.empty()) {
      // On false, fail() has already set the state to Failed, so it must not be overwritten here.
      if (parseHead()) _state = State::HeadReady;
      return used;
    }
    // The extra one is the request line: with a limit of 100 fields, the 102nd non-empty line
    // fails.
    if (++_lineCount > _limits.maxHeaderCount + 1) {
      fail(431, "Request header fields too large (at most 100 fields and 64 KB).", "request_header_fields_too_large");
      return used;
    }
  }
  return used;
}

bool HttpRequestReader::parseRequestLine(std::string_view line) {
  const auto firstSpace = line.find(' ');
  const auto secondSpace = firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  // Exactly two spaces are accepted, so a target containing a space is refused, not guessed at.
  if (secondSpace == std::string_view::npos || line.find(' ', secondSpace + 1) != std::string_view::npos) {
    fail(400, "Malformed request line.", "malformed_request");
    return false;
  }
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return isTokenChar(c); })) {
    fail(400, "Malformed request line.", "malformed_request");
    return false;
  }
  // Refuses spaces and control characters; bytes from 0x80 up pass and stay undecoded.
  if (target.empty() || !std::all_of(target.begin(), target.end(),
                                     [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; })) {
    fail(400, "Malformed request target.", "malformed_request");
    return false;
  }
  if (version == "HTTP/1.1") {
    _head.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    // A well-formed version other than these two gets 505; anything not shaped like "HTTP/d.d" is
    // a plain 400.
    _head.minorVersion = 0;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' && version[5] <= '9' &&
             version[6] == '.' && version[7] >= '0' && version[7] <= '9') {
    fail(505, "Only HTTP/1.0 and HTTP/1.1 are supported.", "http_version_not_supported");
    return false;
  } else {
    fail(400, "Malformed request line.", "malformed_request");
    return false;
  }

  _head.method = std::string(method);
  _head.target = std::string(target);
  std::string_view path = target;
  if (target.front() != '/' && target != "*") {
    // Absolute form: the authority names the host, the rest is the path.
    std::string_view rest;
    if (target.size() > 7 && equalsIgnoringCase(target.substr(0, 7), "http://")) {
      rest = target.substr(7);
    } else if (target.size() > 8 && equalsIgnoringCase(target.substr(0, 8), "https://")) {
      rest = target.substr(8);
    } else {
      fail(400, "Malformed request target.", "malformed_request");
      return false;
    }
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    // User information before the host ("user@host") is refused, so `authority` holds just the
    // host and maybe a port.
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
      fail(400, "Malformed request target.", "malformed_request");
      return false;
    }
    _head.authority = std::string(authority);
    path = authorityEnd == std::string_view::npos ? std::string_view("/") : rest.substr(authorityEnd);
    if (path.front() != '/') {
      _head.path.assign(1, '/');
      return true;
    }
  }
  _head.path = std::string(path.substr(0, path.find_first_of("?#")));
  return true;
}

// Runs once, when the blank line is in. The first line cannot be empty, because feedHead() skips
// leading line ends, so the request line is parsed before any field.
bool HttpRequestReader::parseHead() {
  std::string_view rest = _buffer;
  bool first = true;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line =
        stripLineEnd(rest.substr(0, newline == std::string_view::npos ? rest.size() : newline + 1));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.empty()) break;
    if (first) {
      first = false;
      if (!parseRequestLine(line)) return false;
      continue;
    }
    // Folded lines and space before the colon are refused: two readers could disagree on them.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      fail(400, "Malformed header field.", "malformed_request");
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    // This also catches a folded line that contains a colon, since its leading space is no token
    // character.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) {
      fail(400, "Malformed header field.", "malformed_request");
      return false;
    }
    const std::string_view value = trim(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), [](char c) { return isFieldValueChar(c); })) {
      fail(400, "Malformed header field.", "malformed_request");
      return false;
    }
    _head.headers.push_back(HttpHeader{std::string(name), std::string(value)});
  }
  // The fields are copied into strings by now, so the views into the buffer are done with. It must
  // be empty here because feedChunked() gathers its first size line in it.
  _buffer.clear();
  _buffer.shrink_to_fit();
  _scanned = 0;
  return parseFraming();
}

bool HttpRequestReader::parseFraming() {
  const bool hasLength = _head.count("Content-Length") > 0;
  if (_head.count("Transfer-Encoding") > 0) {
    // Refused outright, since readers that prefer different headers would find different ends of
    // the body.
    if (hasLength) {
      fail(400, "A request cannot carry both Content-Length and Transfer-Encoding.", "invalid_framing");
      return false;
    }
    const auto codings = _head.list("Transfer-Encoding");
    // "gzip, chunked", a repeated "chunked" and an empty value all fail here, as does any
    // Transfer-Encoding on HTTP/1.0.
    if (_head.minorVersion == 0 || codings.size() != 1 || !equalsIgnoringCase(codings.front(), "chunked")) {
      fail(400, "Unsupported Transfer-Encoding: only chunked is accepted.", "invalid_framing");
      return false;
    }
    _framing = BodyFraming::Chunked;
    return true;
  }
  if (!hasLength) return true;

  // A list of equal values counts as one value; anything else is refused.
  bool seen = false;
  for (const auto& header : _head.headers) {
    if (!equalsIgnoringCase(header.name, "Content-Length")) continue;
    std::string_view rest = header.value;
    for (;;) {
      const auto comma = rest.find(',');
      std::uint64_t value = 0;
      // Splits by hand because list() drops empty items: "5, 5" gives 5, while "5, 6" and "5," are
      // both refused.
      if (!parseDecimal(trim(rest.substr(0, comma)), value) || (seen && value != _contentLength)) {
        fail(400, "Invalid Content-Length.", "invalid_content_length");
        return false;
      }
      seen = true;
      _contentLength = value;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  _framing = BodyFraming::Length;
  return true;
}

void HttpRequestReader::readBody() {
  if (_state != State::HeadReady) return;
  // A zero length must complete here. In the Body state it would wait for a feed() call that may
  // never come.
  if (_framing == BodyFraming::None || (_framing == BodyFraming::Length && _contentLength == 0)) {
    _state = State::Complete;
    return;
  }
  // Refused before a byte of the body is taken. A chunked body declares no total, so feedChunked()
  // checks each chunk instead.
  if (_framing == BodyFraming::Length && _contentLength > _limits.maxBodyBytes) {
    fail(413, "Request body too large (limit 32 MB).", "request_too_large");
    return;
  }
  _state = State::Body;
}

std::size_t HttpRequestReader::feedBody(std::string_view data) {
  if (_framing == BodyFraming::Chunked) return feedChunked(data);
  // Cannot wrap: no call appends more than what is left, so the body never exceeds the declared
  // length.
  const std::uint64_t left = _contentLength - _body.size();
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
  _body.append(data.substr(0, take));
  if (_body.size() == _contentLength) _state = State::Complete;
  return take;
}

// Steps from Size to Data to DataEnd and back, until a chunk of size zero leads to Trailer. The
// step and the buffer persist between calls, so input may be cut at any byte.
std::size_t HttpRequestReader::feedChunked(std::string_view data) {
  std::size_t used = 0;
  while (used < data.size() && _state == State::Body) {
    switch (_chunkStep) {
      case ChunkStep::Size:
      case ChunkStep::Trailer: {
        const auto newline = data.find('\n', used);
        const std::size_t end = newline == std::string_view::npos ? data.size() : newline + 1;
        // Trailer lines share one byte budget, apart from the head's. The subtraction cannot wrap,
        // because each line is checked against what remains before it is added to `_trailerBytes`.
        const std::size_t limit = _chunkStep == ChunkStep::Size ? kMaxChunkLine : _limits.maxHeadBytes - _trailerBytes;
        if (_buffer.size() + (end - used) > limit) {
          if (_chunkStep == ChunkStep::Size)
            fail(400, "Malformed chunked body.", "invalid_framing");
          else
            fail(431, "Request header fields too large (at most 100 fields and 64 KB).",
                 "request_header_fields_too_large");
          return end;
        }
        _buffer.append(data.substr(used, end - used));
        used = end;
        // Leaves the switch only; the loop then ends because all of `data` is used.
        if (newline == std::string_view::npos) break;
        const std::string_view line = stripLineEnd(_buffer);
        if (_chunkStep == ChunkStep::Trailer) {
          _trailerBytes += _buffer.size();
          _buffer.clear();
          // The view keeps its length after the buffer is cleared, so asking whether it is empty
          // is fine, but its characters must not be read any more.
          if (line.empty()) {
            _state = State::Complete;
            return used;
          }
          // Trailer fields count together with the head's: with 98 header fields, a third trailer
          // line fails. Their contents are dropped, neither checked nor added to the head.
          if (++_trailerCount + _head.headers.size() > _limits.maxHeaderCount) {
            fail(431, "Request header fields too large (at most 100 fields and 64 KB).",
                 "request_header_fields_too_large");
            return used;
          }
          break;
        }
        // Hex digits, then maybe ";extension" (ignored).
        const std::string_view digits = line.substr(0, line.find(';'));
        std::uint64_t size = 0;
        // Sixteen hex digits fill 64 bits exactly, so a longer number could wrap. Leading zeros
        // count towards the sixteen. "1a;x=1" gives 1 * 16 + 10 = 26.
        bool valid = !digits.empty() && digits.size() <= 16;
        for (char c : digits) {
          const int v = hexValue(c);
          if (v < 0) {
            valid = false;
            break;
          }
          size = size * 16 + static_cast<std::uint64_t>(v);
        }
        _buffer.clear();
        if (!valid) {
          fail(400, "Malformed chunked body.", "invalid_framing");
          return used;
        }
        // Compares with the room left, because adding a huge size to the body's length could wrap
        // past the limit. With 432 bytes left, a chunk of 433 is refused before its data arrives.
        if (size > _limits.maxBodyBytes - _body.size()) {
          fail(413, "Request body too large (limit 32 MB).", "request_too_large");
          return used;
        }
        _chunkLeft = size;
        _chunkStep = size == 0 ? ChunkStep::Trailer : ChunkStep::Data;
        break;
      }
      case ChunkStep::Data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(_chunkLeft, data.size() - used));
        _body.append(data.substr(used, take));
        used += take;
        _chunkLeft -= take;
        if (_chunkLeft == 0) _chunkStep = ChunkStep::DataEnd;
        break;
      }
      // The line end after the data is checked a byte at a time. A carriage return is remembered
      // in the buffer in case the call ends there; a bare "\n" is accepted too. Any other byte
      // means the data did not match its declared size.
      case ChunkStep::DataEnd: {
        const char c = data[used++];
        if (c == '\r' && _buffer.empty()) {
          _buffer.push_back(c);
        } else if (c == '\n') {
          _buffer.clear();
          _chunkStep = ChunkStep::Size;
        } else {
          fail(400, "Malformed chunked body.", "invalid_framing");
          return used;
        }
        break;
      }
    }
  }
  return used;
}

}  // namespace corvelle::app::local_api
