#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

// One prompt in, the model's whole reply out, trimmed. Made for one user action and used
// for each of its model calls, one after another. Stream errors pass through unchanged.
using NoteGenerator = std::function<QCoro::Task<QString>(QString prompt)>;

// The active back end cannot serve; the message is shown to the person as it is.
class NoteGeneratorUnavailable : public std::runtime_error {
 public:
  explicit NoteGeneratorUnavailable(const QString& message)
      : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

// Makes note generators on the back end of the effective inference mode, read afresh at
// every call: the loaded local model, the active cloud provider, or the active online server
// (OpenAI-compatible or Ollama) with the selected model. Keeps no state.
class NoteGeneratorFactory {
 public:
  static constexpr qint64 kDefaultMaxTokens = 1024;
  static constexpr double kTemperature = 0.3;

  // Throws NoteGeneratorUnavailable when no local model is loaded in offline mode, or no
  // server or model is selected in online mode.
  static QCoro::Task<NoteGenerator> create(qint64 maxTokens = kDefaultMaxTokens);
  // The context size of the loaded local model's configuration, whatever the mode; none
  // without a loaded model.
  static std::optional<qint64> loadedContextSize();
  // Where actions run, for "Actions run on: …"; never fails.
  static QCoro::Task<QString> describeActiveModel();
};

}  // namespace corvelle::app
