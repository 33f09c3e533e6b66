#pragma once

#include "widgets/settings_page.h"

#include <QByteArray>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QNetworkReply;
class QPlainTextEdit;
class QPushButton;

namespace corvelle::app {

// The message under the e-mail field, or the empty text when the address passes.
QString validateEmail(const QString& email);

// The report as it is posted: name, email, subject, category, message, trimmed.
QByteArray issueReportBody(const QString& name, const QString& email, const QString& subject, const QString& category,
                           const QString& message);

// The ways to reach the maker: the issue report, an e-mail to support, the web site and the
// keyboard shortcuts. A row whose address is not configured is left out.
class ScreenHelpSupport : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenHelpSupport(QWidget* parent = nullptr);
  ~ScreenHelpSupport() override;
  // The shell shows its shortcut dialog through this (the shell sits above the settings).
  static void setShortcutsOpener(std::function<void(QWidget* context)> open);

 private:
  std::unique_ptr<SettingsPageFrame> _frame;
};

// The issue report form: posts the report as JSON to the configured contact endpoint.
class ScreenReportIssue : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenReportIssue(QWidget* parent = nullptr);
  ~ScreenReportIssue() override;

  // How long a report may wait for its answer before the multiplier: 30 s.
  static int baseTimeoutMs();
  static void setBaseTimeoutMsForTesting(int ms);

  QLineEdit* nameField() const { return _name; }
  QLineEdit* emailField() const { return _email; }
  QLineEdit* subjectField() const { return _subject; }
  QPlainTextEdit* messageField() const { return _message; }
  QComboBox* categoryBox() const { return _category; }
  QPushButton* submitButton() const { return _submit; }
  bool submitting() const { return _submitting; }
  // The messages under the fields after the last validation, in field order ("" for a pass).
  QStringList validationMessages() const;
  void submit();

 Q_SIGNALS:
  // After the answer (or the failure) was shown.
  void finished(bool ok);
  // The form asks its host to close it.
  void closeRequested();

 private:
  bool validate();
  void answered(QNetworkReply* reply);
  void setSubmitting(bool on);

  std::unique_ptr<SettingsPageFrame> _frame;
  QLineEdit* _name;
  QLineEdit* _email;
  QLineEdit* _subject;
  QPlainTextEdit* _message;
  QComboBox* _category;
  QLabel* _nameError;
  QLabel* _emailError;
  QLabel* _subjectError;
  QLabel* _messageError;
  QPushButton* _submit;
  QPushButton* _cancel;
  bool _submitting = false;
  QPointer<QNetworkReply> _reply;
  QTimer _deadline;
};

}  // namespace corvelle::app
