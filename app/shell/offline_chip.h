#pragma once

#include <QWidget>

class QLabel;

namespace corvelle::app {

// A small "Offline" chip among the chat actions, shown only while the connectivity watch
// reports no connection; it takes no space otherwise and has no tap action.
class OfflineChip : public QWidget {
  Q_OBJECT
 public:
  explicit OfflineChip(QWidget* parent = nullptr);
  bool offline() const { return _offline; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void setOffline(bool offline);
  void restyle();
  QLabel* _icon;
  QLabel* _text;
  bool _offline = false;
};

}  // namespace corvelle::app
