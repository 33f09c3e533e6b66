#pragma once

#include "export/code_file_naming.h"

#include <QDialog>

#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvelle::app {

// Lets the person pick which code files of a reply to save and rename them first.
class FileExportSheet : public QDialog {
  Q_OBJECT
 public:
  FileExportSheet(std::vector<InferredFile> files, QWidget* parent = nullptr);

  // The checked files in order with their current names.
  std::vector<InferredFile> selected() const;
  QPushButton* saveButton() const { return _save; }
  QLabel* errorLabel() const { return _error; }

  // Shows the sheet; the chosen files, or none when it was closed without saving.
  static std::optional<std::vector<InferredFile>> show(QWidget* context, std::vector<InferredFile> files);

 private:
  void refresh();

  std::vector<InferredFile> _files;
  std::vector<QCheckBox*> _checks;
  std::vector<QLineEdit*> _editors;
  std::vector<QString> _names;
  QLabel* _error;
  QPushButton* _save;
};

// Saves code files where the person picks: one file under its own name, several as code.zip.
// `pickPath` (suggested name, type) answers the chosen path or empty when cancelled; the
// default asks with a file dialog. Reports in a snack bar; true when something was saved.
bool exportCodeFiles(QWidget* context, const std::vector<InferredFile>& files,
                     const std::function<QString(const QString&, const QString&)>& pickPath = {},
                     QString* notice = nullptr);

}  // namespace corvelle::app
