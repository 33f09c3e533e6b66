#include "api_test_support.h"

#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace corvelle::test {

int freePort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

namespace {

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

bool readMore(int fd, std::string& buffer) {
  char chunk[65536];
  const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace

RawResponse rawExchange(int port, const std::string& request, bool headOnly) {
  RawResponse response;
  Socket socket{::socket(AF_INET, SOCK_STREAM, 0)};
  timeval timeout{20, 0};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return response;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before it has read everything
    sent += static_cast<size_t>(n);
  }

  std::string buffer;
  size_t headerEnd;
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(socket.fd, buffer)) return response;
  }
  const std::string head = buffer.substr(0, headerEnd);
  std::string rest = buffer.substr(headerEnd + 4);
  response.status = std::atoi(head.substr(9, 3).c_str());
  size_t lineStart = head.find("\r\n");
  while (lineStart != std::string::npos) {
    lineStart += 2;
    const size_t lineEnd = head.find("\r\n", lineStart);
    const std::string line =
        head.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      response.headers[name] = value;
    }
    lineStart = lineEnd;
  }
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
      const size_t size = std::stoul(rest.substr(0, lineEnd), nullptr, 16);
      while (rest.size() < lineEnd + 2 + size + 2) {
        if (!readMore(socket.fd, rest)) return response;
      }
      response.body += rest.substr(lineEnd + 2, size);
      rest.erase(0, lineEnd + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (response.headers.count("content-length")) {
    const size_t length = std::stoul(response.headers["content-length"]);
    while (rest.size() < length) {
      if (!readMore(socket.fd, rest)) break;
    }
    response.body = rest.substr(0, length);
  }
  return response;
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
  return true;
}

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
