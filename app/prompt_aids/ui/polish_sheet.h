#pragma once

#include <QCoroTask>
#include <QIcon>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;
class QLabel;
class QToolButton;

namespace corvelle::app {

// The sheet that rewrites the message being typed: a preview of the message and one chip a
// preset. One rewrite at a time; a non-empty result goes to onResult, then the sheet closes
// (openPolishSheet applies it once the sheet is gone).
class PolishSheet : public QWidget {
  Q_OBJECT
 public:
  // The rewrite behind the chips; MessagePolisher::rewrite unless a test replaces it.
  using Rewriter = std::function<QCoro::Task<std::optional<QString>>(QString prompt)>;

  PolishSheet(QString message, QDialog* surface, QWidget* parent = nullptr);
  std::function<void(const QString&)> onResult;
  Rewriter rewriter;

  // The preview's text: the first 200 characters and "…" when longer.
  static QString previewText(const QString& message);
  const std::optional<QString>& running() const { return _running; }
  // What a chip does; returns once the rewrite has ended (at once when one is running).
  QCoro::Task<> polish(QString presetKey);

 private:
  void refreshChips();

  QString _message;
  QPointer<QDialog> _surface;
  std::optional<QString> _running;
  QMap<QString, QToolButton*> _chips;
};

// The wand of the composer's polish button.
QIcon polishIcon(const QColor& color, int size);

// Whether the composer offers polishing: no reply running and at least 3 characters after
// trimming.
bool polishOffered(const QString& text, bool replyIdle);

// Opens the sheet with the trimmed message over `context`; a non-empty rewrite goes to
// `apply` after the sheet has closed.
QCoro::Task<> openPolishSheet(QWidget* context, QString message, std::function<void(const QString&)> apply);

}  // namespace corvelle::app
