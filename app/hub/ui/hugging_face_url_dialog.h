#pragma once

// The dialog that takes the pasted download address of one GGUF file on the model hub, checks
// its form and hands it to the opener. It downloads nothing itself.

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QPlainTextEdit;

namespace corvelle::app {

class HuggingFaceUrlDialog : public QDialog {
  Q_OBJECT
 public:
  HuggingFaceUrlDialog(std::function<void(QString)> onUrl, QWidget* parent = nullptr);

  // The error message for `text`, or none when it is the download address of a hub GGUF file:
  // the hub base's scheme, host and port exactly, owner/repo/resolve/<revision>/<file>, and a
  // path that ends in ".gguf" (any case) with no query or fragment after it.
  static std::optional<QString> urlProblem(const QString& text);
  // The examples' addresses, in the order shown.
  static QStringList exampleUrls();

  // Shows the dialog for `parent`; `onUrl` runs after it closed on "Download".
  static void open(QWidget* parent, std::function<void(QString)> onUrl);

  bool validateUrl(const QString& text);
  void handleDownload();
  QString errorText() const;

 private:
  QWidget* buildExample(const QString& label, const QString& url);

  std::function<void(QString)> _onUrl;
  QPlainTextEdit* _field = nullptr;
  QLabel* _error = nullptr;
};

}  // namespace corvelle::app
