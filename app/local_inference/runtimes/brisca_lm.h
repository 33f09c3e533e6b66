#pragma once

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QString>

namespace corvelle::app {

// The MLX plug-in's channel calls.
class BriscaLm {
 public:
  static constexpr const char* kMethods = "com.example.brisca/methods";
  static constexpr const char* kStream = "com.example.brisca/stream";

  // True once the folder's model is loaded; no reply reads as false. Plug-in errors
  // throw PlatformError.
  static QCoro::Task<bool> initialize(QString modelDir);
  static QCoro::Task<QString> sendMessage(QString prompt, qint64 maxTokens, qint64 topK, double temperature,
                                          double topP);
  // Text chunks; any event that is not a text fails the stream.
  static QCoro::AsyncGenerator<QString> sendMessageStream(QString prompt, qint64 maxTokens, qint64 topK,
                                                          double temperature, double topP);
  static QCoro::Task<> close();
};

}  // namespace corvelle::app
