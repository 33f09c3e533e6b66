#pragma once

// The "New skill" sheet: the ways a skill comes to be. Importing a skill file happens here;
// the other rows close the sheet with a word that tells the opener which way was chosen.

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;

namespace corvelle::app {

class SkillRegistry;

// Shows the sheet over `context`, importing into `registry`; "describe", "fork", "json" or
// "imported" for the row that closed it, none when it was left or closed with a hint.
QCoro::Task<std::optional<QString>> showSkillAuthoringSheet(QWidget* context, SkillRegistry& registry);

class SkillAuthoringSheet : public QWidget {
  Q_OBJECT
 public:
  // The file picker: one ".json" file, none when cancelled.
  using FileChooser = std::function<QCoro::Task<std::optional<QString>>(QWidget* parent)>;

  SkillAuthoringSheet(SkillRegistry& registry, QDialog* surface, QWidget* parent = nullptr);

  // A file dialog unless a test replaces it.
  FileChooser chooseFile;

  // Ends once the import is settled: saved and closed, refused with the reason shown, or cancelled.
  QCoro::Task<> importFile();

 private:
  SkillRegistry& _registry;
  QPointer<QDialog> _surface;
  bool _importing = false;
};

}  // namespace corvelle::app
