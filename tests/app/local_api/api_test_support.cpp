/*
 * A blocking HTTP client on plain loopback sockets that sends a test's bytes unchanged, so odd,
 * pipelined or abandoned requests are possible. rawExchange parses one reply while it reads;
 * exchangeAll and repliesOn first collect what arrives until the connection ends or goes silent,
 * then cut it into replies with takeResponse. Failures show as status 0, a short body or fewer
 * replies, not as errors. The calls hold up their thread, so a server living on the UI thread can
 * answer only if they run on another one.
 */
#include "api_test_support.h"

#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace corvelle::test {

// Port 0 makes the system pick an unused one. The probe stops listening on return, which leaves
// the port for the caller; 0 means none was found.
int freePort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

namespace {

// Closes the descriptor on every return path. It must not be copied, since both copies would close
// the same descriptor.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Appends whatever one recv delivers. A close, a timeout and an error all give false, so callers
// treat the three alike as the end of input.
bool readMore(int fd, std::string& buffer) {
  char chunk[65536];
  const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

// The status and the headers (names in lower case) of a reply's head.
void readHead(const std::string& head, RawResponse& response) {
  // In "HTTP/1.1 200 OK" the version takes positions 0 to 7 and a space position 8, so the code is
  // the three characters from 9.
  response.status = std::atoi(head.substr(9, 3).c_str());
  size_t lineStart = head.find("\r\n");
  while (lineStart != std::string::npos) {
    lineStart += 2;
    // The head was cut before its blank line, so the last header has no line end; npos then takes
    // the rest and also ends the loop.
    const size_t lineEnd = head.find("\r\n", lineStart);
    const std::string line =
        head.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // The unsigned char matters: tolower is undefined for negative values, which a plain char
      // can hold.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A header that is sent twice keeps its last value.
      response.headers[name] = value;
    }
    lineStart = lineEnd;
  }
}

}  // namespace

RawResponse rawExchange(int port, const std::string& request, bool headOnly) {
  RawResponse response;
  Socket socket{::socket(AF_INET, SOCK_STREAM, 0)};
  // Only a guard against a hung server: a reply queued behind another model turn on a busy
  // machine can stay silent for a long time.
  timeval timeout{120, 0};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection returns the untouched response, with status 0.
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return response;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before it has read everything
    sent += static_cast<size_t>(n);
  }

  std::string buffer;
  size_t headerEnd;
  // The head can arrive in pieces, even split inside the blank line, so the whole buffer is
  // searched after each read.
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(socket.fd, buffer)) return response;
  }
  const std::string head = buffer.substr(0, headerEnd);
  // Bytes that came along with the head already belong to the body and must not be lost.
  std::string rest = buffer.substr(headerEnd + 4);
  readHead(head, response);
  if (headOnly) {
    // The request asked the server to close: whatever arrives before that is a body.
    while (readMore(socket.fd, rest)) {
    }
    response.body = rest;
    return response;
  }

  if (response.headers["transfer-encoding"] == "chunked") {
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = rest.find("\r\n")) == std::string::npos) {
        if (!readMore(socket.fd, rest)) return response;
      }
      // Chunk sizes are hexadecimal: for "1a" the size is 26 and lineEnd is 2, so the loop below
      // waits for 2 + 2 + 26 + 2 = 32 bytes, both line ends included.
      const size_t size = std::stoul(rest.substr(0, lineEnd), nullptr, 16);
      while (rest.size() < lineEnd + 2 + size + 2) {
        if (!readMore(socket.fd, rest)) return response;
      }
      response.body += rest.substr(lineEnd + 2, size);
      rest.erase(0, lineEnd + 2 + size + 2);
      // The empty chunk ends the body, and is checked only after its own closing line end has been
      // consumed.
      if (size == 0) break;
    }
  } else if (response.headers.count("content-length")) {
    const size_t length = std::stoul(response.headers["content-length"]);
    // A close before the full length ends the wait but keeps what came, so the body may be shorter
    // than announced.
    while (rest.size() < length) {
      if (!readMore(socket.fd, rest)) break;
    }
    response.body = rest.substr(0, length);
  }
  return response;
}

namespace {

// One reply from the front of `buffer` (which holds everything received); false when it
// is not whole.
bool takeResponse(std::string& buffer, RawResponse& response) {
  const size_t headerEnd = buffer.find("\r\n\r\n");
  // Twelve characters reach just past the status code, which readHead cuts out by position.
  if (headerEnd == std::string::npos || buffer.size() < 12) return false;
  const std::string head = buffer.substr(0, headerEnd);
  // Callers reuse one object for several replies, so headers and body of the previous one are
  // cleared first.
  response = RawResponse();
  readHead(head, response);
  size_t at = headerEnd + 4;
  if (response.headers["transfer-encoding"] == "chunked") {
    for (;;) {
      const size_t lineEnd = buffer.find("\r\n", at);
      if (lineEnd == std::string::npos) return false;
      const size_t size = std::stoul(buffer.substr(at, lineEnd - at), nullptr, 16);
      if (buffer.size() < lineEnd + 2 + size + 2) return false;
      response.body += buffer.substr(lineEnd + 2, size);
      at = lineEnd + 2 + size + 2;
      if (size == 0) break;
    }
  } else if (response.headers.count("content-length")) {
    const size_t length = std::stoul(response.headers["content-length"]);
    // The buffer is untouched on every false return; only a whole reply is removed from it,
    // further down.
    if (buffer.size() < at + length) return false;
    response.body = buffer.substr(at, length);
    at += length;
  }
  // The next pipelined reply now starts at the front. A reply with neither framing header counts
  // as having no body and ends with its head.
  buffer.erase(0, at);
  return true;
}

}  // namespace

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor from here and has to close it.
  return fd;
}

std::vector<RawResponse> exchangeAll(int port, const std::string& bytes, bool halfClose, int timeoutMs) {
  std::vector<RawResponse> responses;
  Socket socket{connectTo(port)};
  if (socket.fd < 0) return responses;
  // 1500 ms becomes 1 s and 500000 microseconds. The limit applies to each wait for bytes, not to
  // the whole exchange.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before it has read everything
    sent += static_cast<size_t>(n);
  }
  // The server sees the end of the input while its replies can still be read.
  if (halfClose) ::shutdown(socket.fd, SHUT_WR);
  std::string buffer;
  while (readMore(socket.fd, buffer)) {
  }
  RawResponse response;
  while (takeResponse(buffer, response)) responses.push_back(response);
  return responses;
}

// Sets no timeout and leaves fd open: it waits as long as the descriptor's own settings allow, and
// closing stays with the caller.
std::vector<RawResponse> repliesOn(int fd) {
  std::string buffer;
  while (readMore(fd, buffer)) {
  }
  std::vector<RawResponse> responses;
  RawResponse response;
  while (takeResponse(buffer, response)) responses.push_back(response);
  return responses;
}

int healthStatusWithin(int port, int timeoutMs) {
  const auto responses =
      exchangeAll(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false, timeoutMs);
  // Anything but exactly one whole reply counts as no answer.
  return responses.size() == 1 ? responses.front().status : 0;
}

bool readFirstEventThenHangUp(int port, const std::string& request) {
  Socket socket{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
  if (::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  std::string received;
  while (received.find("data: ") == std::string::npos) {
    if (!readMore(socket.fd, received)) return false;
  }
  // Returning destroys the socket, and that is the hang-up: the rest of the stream is left unread.
  return true;
}

// For "data: a", blank line, "data: b", the first event ends at 7 and the next starts at 9, giving
// "a" and "b". Blocks that start with anything else are skipped, and a last block without its
// blank line still counts.
std::vector<std::string> sseData(const std::string& body) {
  std::vector<std::string> events;
  size_t start = 0;
  while (start < body.size()) {
    const size_t end = body.find("\n\n", start);
    const std::string event = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (event.rfind("data: ", 0) == 0) events.push_back(event.substr(6));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return events;
}

}  // namespace corvelle::test
