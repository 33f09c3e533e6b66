#pragma once

#include "chat_session/chat_message.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace corvelle::app {

// One text message to be read aloud, in the order it was written.
struct PodcastMessage {
  QString text;
  bool fromUser = false;
};

// The text messages of the open chat (newest first, as the chat view keeps them) in the
// order they were written; the person's are those whose author is `userId`.
std::vector<PodcastMessage> podcastMessages(const QList<ChatMessage>& newestFirst, const QString& userId);

// A message as it is spoken: code blocks become "code block omitted", inline code, emphasis
// marks, number signs and link targets go.
QString cleanPodcastText(const QString& text);

// The whole script: welcome, "You said: …" / "The assistant replied: …" per message that is
// not empty after cleaning, and the closing line, joined by " ... ".
QString podcastScript(const std::vector<PodcastMessage>& messages);

// "Corvelle_<title with only ASCII letters, digits, _, -, spaces as _>_<ms>.wav".
QString podcastFileName(const QString& title, qint64 msSinceEpoch);

struct SpeechResult {
  bool ok = false;
  QString error;
  qint64 samples = 0;
  int sampleRate = 0;
};

// Speaks `text` with espeak-ng into a 16-bit mono WAV at `path`, written whole or not at all:
// an error, the time-out or a cancel leaves no file. Blocking; calls from several threads
// take turns (the synthesiser has one global state).
SpeechResult synthesizeToWav(const QString& text, const QString& path, int timeoutMs,
                             const std::atomic<bool>* cancel = nullptr);

class PodcastError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes a chat as a spoken WAV file under <documents>/podcasts. UI thread; the synthesis runs
// on a thread of its own.
class PodcastExporter : public QObject {
  Q_OBJECT
 public:
  using Progress = std::function<void(int done, int total, const QString& status)>;

  explicit PodcastExporter(QObject* parent = nullptr);
  ~PodcastExporter() override;

  void setProgressCallback(Progress progress) { _progress = std::move(progress); }
  void setTimeoutMs(int ms) { _timeoutMs = ms; }
  // The path of the written file; throws PodcastError with the reason otherwise.
  QCoro::Task<QString> exportChatToPodcast(QString title, std::vector<PodcastMessage> messages);
  void cancel();

 private:
  void report(int done, int total, const QString& status);

  Progress _progress;
  int _timeoutMs = 300000;
  std::shared_ptr<std::atomic<bool>> _cancelled = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace corvelle::app
