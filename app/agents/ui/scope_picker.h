#pragma once

#include "agents/tools/fs_scope.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace corvelle::app {

// The folder a task may use: the chosen root, a shortcut to the folder picked last, and a
// button that opens the folder chooser. A pick grants that one folder and is remembered.
class ScopePicker : public QWidget {
  Q_OBJECT
 public:
  // The folder chooser: the folder to start in → the picked folder, none when cancelled.
  using FolderChooser = std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QString startIn)>;

  explicit ScopePicker(std::optional<FsScope> scope, QWidget* parent = nullptr);

  void setScope(std::optional<FsScope> scope);
  const std::optional<FsScope>& scope() const { return _scope; }
  const std::optional<QString>& lastPath() const { return _lastPath; }
  std::function<void(const FsScope&)> onChanged;
  // QFileDialog unless a test replaces it.
  FolderChooser chooseFolder;

  // Ends once the pick is settled: a cancelled chooser changes nothing.
  QCoro::Task<> pick(std::optional<QString> folder);
  QCoro::Task<> chooseAndPick();

  static QCoro::Task<std::optional<QString>> chooseWithDialog(QWidget* parent, QString startIn);

 private:
  QCoro::Task<> loadLastPath();
  void refresh();

  std::optional<FsScope> _scope;
  std::optional<QString> _lastPath;
  QLabel* _root = nullptr;
  QPushButton* _useLast = nullptr;
  QPushButton* _choose = nullptr;
};

}  // namespace corvelle::app
