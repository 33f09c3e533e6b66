#pragma once

#include "radio/broadcast/radio_station.h"
#include "radio/dj/radio_host.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QListWidget;
class QPushButton;

namespace corvelle::app {

class RadioLibraryDb;
class RadioTts;

// The running radio: start, stop, skip and rescan, the status line, the scan's progress, the
// track now playing and the DJ log. A station exists only from "Start" to "Stop".
class RadioScreen : public QWidget {
  Q_OBJECT
 public:
  // What a caller may put in place of the screen's own parts (tests: a tag reader that needs
  // no tag module, the host's model on a loopback peer).
  struct Parts {
    RadioTagReader tagReader;
    DjModelCall modelCall;
    QString libraryPath;  // empty: the app's databases folder
  };

  RadioScreen(QString folder, bool djEnabled, DjFrequency frequency, Parts parts = {}, QWidget* parent = nullptr);
  ~RadioScreen() override;

  // A new folder while the radio plays switches the station to it; while stopped it is used at
  // the next start.
  void setFolder(const QString& folder);
  // Read by the station at its next pick.
  void setDj(bool enabled, DjFrequency frequency);

  QCoro::Task<> start();
  QCoro::Task<> stop();
  QCoro::Task<> skip();
  QCoro::Task<> rescan();

  RadioStation* station() const { return _station.get(); }
  QString status() const { return _status; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void build();
  void retext();
  void refreshView();
  void refreshLog();
  void setStatus(QString text);
  void showProgress(int handled, int found);
  void copyRow(QListWidget* list, int row);
  void showRowMenu(QListWidget* list, const QPoint& at);
  QCoro::Task<bool> confirmClearing();

  QString _folder;
  bool _djEnabled;
  DjFrequency _frequency;
  Parts _parts;
  std::unique_ptr<RadioLibraryDb> _library;
  std::unique_ptr<RadioTts> _speech;
  std::unique_ptr<RadioStation> _station;
  bool _starting = false;
  bool _rescanning = false;
  bool _stopping = false;
  QString _status;
  int _handled = 0;
  int _found = 0;

  QLabel* _statusLabel;
  QLabel* _progressLabel;
  QPushButton* _start;
  QPushButton* _stop;
  QPushButton* _skip;
  QPushButton* _rescan;
  QWidget* _playing;
  QLabel* _title;
  QLabel* _artist;
  QLabel* _upNextLabel;
  QListWidget* _upNext;
  QLabel* _logLabel;
  QListWidget* _log;
};

}  // namespace corvelle::app
