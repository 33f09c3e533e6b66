#pragma once

#include "cloud_providers/cloud_provider.h"

#include <QCoroTask>
#include <QDialog>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvelle::app {

class VeroVizoProvider;

// Takes in a provider key. "Save" follows a live check of exactly the text in the field;
// "Save unchecked" keeps a key whose check failed or could not run (offline), and the key
// is then listed as not checked. A stored key that is not checked yet can be tested as it is.
class ApiKeyDialog : public QDialog {
  Q_OBJECT
 public:
  ApiKeyDialog(CloudProvider* provider, std::optional<QString> storedKey, QString description,
               QWidget* parent = nullptr);

  QLineEdit* keyField() const { return _field; }
  QPushButton* testButton() const { return _test; }
  QPushButton* saveButton() const { return _save; }
  QPushButton* saveUncheckedButton() const { return _saveUnchecked; }
  const QString& message() const { return _message; }
  std::optional<bool> result() const { return _result; }
  // The trimmed key to store after "Save"; none when nothing new was typed.
  std::optional<QString> keyToStore() const;
  // The key to store passed its check (else it was saved unchecked).
  bool keyChecked() const { return _result == true; }
  QCoro::Task<> testConnection();

 Q_SIGNALS:
  void openUrlRequested(const QString& url);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  QString keyToTest() const;
  CloudProvider* _provider;
  std::optional<QString> _storedKey;
  bool _testing = false;
  std::optional<bool> _result;
  QString _message;
  bool _testAllowed = false;
  QLineEdit* _field = nullptr;
  QPushButton* _test = nullptr;
  QPushButton* _save = nullptr;
  QPushButton* _saveUnchecked = nullptr;
  QPushButton* _cancel = nullptr;
  QLabel* _status = nullptr;
};

// The VeroVizo gateway address and token. A test checks the typed address without
// storing it; "Save" stores both.
class VeroVizoServerDialog : public QDialog {
  Q_OBJECT
 public:
  VeroVizoServerDialog(VeroVizoProvider* provider, std::optional<QString> storedUrl, std::optional<QString> storedToken,
                       QWidget* parent = nullptr);

  QLineEdit* urlField() const { return _url; }
  QLineEdit* tokenField() const { return _token; }
  QPushButton* testButton() const { return _test; }
  QPushButton* saveButton() const { return _save; }
  const QString& message() const { return _message; }
  std::optional<bool> result() const { return _result; }
  QCoro::Task<> testConnection();

 private:
  void refresh();
  VeroVizoProvider* _provider;
  bool _testing = false;
  std::optional<bool> _result;
  QString _message;
  QLineEdit* _url = nullptr;
  QLineEdit* _token = nullptr;
  QPushButton* _test = nullptr;
  QPushButton* _save = nullptr;
  QPushButton* _cancel = nullptr;
  QLabel* _status = nullptr;
};

}  // namespace corvelle::app
