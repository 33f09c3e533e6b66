#pragma once

#include "chat_session/chat_message.h"
#include "export/podcast_exporter.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>

#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace corvelle::app {

class PodcastPlayer;

// Reads the open chat aloud or writes it as a WAV file. Idle, playing or exporting; Stop
// returns to idle from both.
class ScreenPodcastExport : public QWidget {
  Q_OBJECT
 public:
  // `newestFirst`: the open chat's messages as the chat view keeps them.
  ScreenPodcastExport(const QString& title, const QList<ChatMessage>& newestFirst, const QString& userId,
                      QWidget* parent = nullptr);
  ~ScreenPodcastExport() override;

  QCoro::Task<> play();
  QCoro::Task<> exportAudio();
  void stopAll();

  QString status() const { return _status; }
  QString exportedPath() const { return _exportedPath; }
  PodcastExporter& exporter() { return *_exporter; }

 private:
  void refresh();
  void notify(const QString& text, bool shareAction = false);
  void share();

  QString _title;
  std::vector<PodcastMessage> _messages;
  PodcastPlayer* _player;
  PodcastExporter* _exporter;
  bool _playing = false;
  bool _exporting = false;
  QString _status;
  int _done = 0;
  int _total = 0;
  QString _exportedPath;

  QLabel* _statusLabel;
  QProgressBar* _progress;
  QLabel* _progressText;
  QWidget* _fileCard;
  QLabel* _fileName;
  QPushButton* _primary;
  QPushButton* _secondary;
};

}  // namespace corvelle::app
