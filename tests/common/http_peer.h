#pragma once

#include <httplib.h>

#include <QString>

#include <chrono>
#include <thread>

// A real HTTP server on 127.0.0.1 for one test; register handlers on `server` first,
// then call start().
struct HttpPeer {
  httplib::Server server;
  int port = 0;
  std::thread thread;

  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this]() { server.listen_after_bind(); });
    // stop() does nothing before the loop runs, so never hand back a peer that is not up.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpPeer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  QString url(const QString& path = QString()) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
  }
};
