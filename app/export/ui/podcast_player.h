#pragma once

#include "export/podcast_exporter.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <vector>

namespace corvelle::app {

class MediaSpeech;

// Reads a chat aloud message by message through the platform speech synthesiser. UI thread.
class PodcastPlayer : public QObject {
  Q_OBJECT
 public:
  explicit PodcastPlayer(QObject* parent = nullptr);
  ~PodcastPlayer() override;

  // Completes when every message was spoken or a stop was seen; `status` gets
  // "Playing message i of n" and, at a normal end, "Podcast playback complete", or only the
  // reason when nothing can be spoken.
  QCoro::Task<> speakChatAsPodcast(std::vector<PodcastMessage> messages, std::function<void(const QString&)> status);
  // Stops at once; the playback returns without a further report.
  void stop();
  bool stopped() const { return _stopRequested; }

 private:
  QCoro::Task<> say(QString text);

  MediaSpeech* _speech = nullptr;
  bool _stopRequested = false;
};

}  // namespace corvelle::app
