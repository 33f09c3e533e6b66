#pragma once

#include <QCoroTask>
#include <QWidget>

#include <functional>

class QPlainTextEdit;

namespace corvelle::app {

// The prompt of a clipboard action: its English prefix, two line feeds and the text; an
// unknown key gives the text alone.
QString clipboardActionPrompt(const QString& key, const QString& text);

// Turns copied text into a message: five actions on the (editable) text, or the text as it is.
class ClipboardActionsSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPreviewLength = 300;

  ClipboardActionsSheet(const QString& clipboardText, std::function<void(const QString&)> onSend,
                        QWidget* parent = nullptr);

  // The close button; `onSend` gets the prompt of an action or the send button, once.
  std::function<void()> onClose;

 private:
  void finish(const QString& prompt);

  std::function<void(const QString&)> _onSend;
  QPlainTextEdit* _field = nullptr;
  bool _done = false;
};

// The attachment menu's "Clipboard" entry: reads and trims the clipboard; empty shows
// "Clipboard is empty", otherwise the sheet, whose prompt goes to `send`.
QCoro::Task<> showClipboardActions(QWidget* context, std::function<void(const QString&)> send);

}  // namespace corvelle::app
