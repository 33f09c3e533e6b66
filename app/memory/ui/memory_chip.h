#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QTimer;
class QToolButton;

namespace corvelle::app {

// One proposal above the composer: "Remember: …" or "Update: … (was …)", editable on a tap,
// with Keep and Discard and a bar that fills while it counts down. Left alone, it keeps
// itself when the bar is full. It resolves exactly once.
class MemoryChip : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kTimeoutMs = 5000;

  MemoryChip(QString text, std::optional<QString> previousText, std::function<void(QString)> onKeep,
             std::function<void()> onDiscard, int timeoutMs = kTimeoutMs, QWidget* parent = nullptr);

  void keep();
  void discard();
  void startEditing();
  bool isResolved() const { return _resolved; }
  QString label() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void tick();
  QString _text;
  std::optional<QString> _previousText;
  std::function<void(QString)> _onKeep;
  std::function<void()> _onDiscard;
  int _timeoutMs;
  bool _resolved = false;
  QLabel* _label;
  QLabel* _refused = nullptr;
  QLineEdit* _edit;
  QToolButton* _keep;
  QToolButton* _discard;
  QProgressBar* _bar;
  QTimer* _ticker;
  QElapsedTimer _elapsed;
};

}  // namespace corvelle::app
