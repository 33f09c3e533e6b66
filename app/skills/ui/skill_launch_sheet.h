#pragma once

// The form that runs one skill: an input per parameter, Cancel and Run. Run binds the entered
// values and starts the skill on the agent runtime; the sheet closes once a task started and
// stays open with the reason when the launch is refused.

#include "agents/model/agent_model_ref.h"
#include "agents/ui/scope_picker.h"
#include "skills/skill.h"
#include "skills/skill_validator.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;
class QLabel;
class QPushButton;

namespace corvelle::app {

// Shows the sheet for `skill` over `context`, launching with the opener's `modelTier`; the id
// of the task it started, none when the person left it.
QCoro::Task<std::optional<QString>> showSkillLaunchSheet(QWidget* context, Skill skill, AgentModelTier modelTier);

// The real launch: the installed tools, the current chat model ("mock" when none is chosen)
// and the app's runtime. Answers the started task's id.
QCoro::Task<QString> launchSkillOnRuntime(Skill skill, SkillParamValues values, AgentModelTier modelTier);

class SkillLaunchSheet : public QWidget {
  Q_OBJECT
 public:
  using Launcher = std::function<QCoro::Task<QString>(Skill skill, SkillParamValues values, AgentModelTier modelTier)>;

  SkillLaunchSheet(Skill skill, AgentModelTier modelTier, QDialog* surface, QWidget* parent = nullptr);

  const Skill& skill() const { return _skill; }
  AgentModelTier modelTier() const { return _modelTier; }
  const SkillParamValues& values() const { return _values; }
  // Every required parameter holds a value whose text is not empty.
  bool canRun() const;

  // launchSkillOnRuntime unless a test replaces it.
  Launcher launcher;
  // The folder picker of a folder parameter (the parameter's label is the dialog's title); a
  // folder dialog unless a test replaces it.
  ScopePicker::FolderChooser chooseFolder;

  QCoro::Task<> run();
  QCoro::Task<> chooseFolderFor(QString key);

 private:
  void setValue(const QString& key, nlohmann::ordered_json value);
  void refresh();
  QWidget* inputFor(const SkillParameter& parameter);

  Skill _skill;
  AgentModelTier _modelTier;
  QPointer<QDialog> _surface;
  SkillParamValues _values;
  QHash<QString, QLabel*> _folderLabels;
  QString _folderTitle;
  QPushButton* _run = nullptr;
  bool _launching = false;
};

}  // namespace corvelle::app
