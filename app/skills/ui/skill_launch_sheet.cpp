#include "skills/ui/skill_launch_sheet.h"

#include "widgets/desktop_surfaces.h"

#include <QDialog>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvelle::app {

QCoro::Task<QString> launchSkillOnRuntime(Skill, SkillParamValues, AgentModelTier) { co_return QString(); }

SkillLaunchSheet::SkillLaunchSheet(Skill skill, AgentModelTier modelTier, QDialog* surface, QWidget* parent)
    : QWidget(parent),
      launcher(&launchSkillOnRuntime),
      chooseFolder(&ScopePicker::chooseWithDialog),
      _skill(std::move(skill)),
      _modelTier(modelTier),
      _surface(surface) {
  setObjectName(QStringLiteral("skillLaunchSheet"));
  auto* layout = new QVBoxLayout(this);
  _run = new QPushButton(this);
  layout->addWidget(_run);
}

bool SkillLaunchSheet::canRun() const { return false; }

QCoro::Task<> SkillLaunchSheet::run() { co_return; }

QCoro::Task<> SkillLaunchSheet::chooseFolderFor(QString) { co_return; }

void SkillLaunchSheet::setValue(const QString& key, nlohmann::ordered_json value) { _values[key] = std::move(value); }

void SkillLaunchSheet::refresh() {}

QCoro::Task<std::optional<QString>> showSkillLaunchSheet(QWidget* context, Skill skill, AgentModelTier modelTier) {
  SurfaceBuilder builder = [skill = std::move(skill), modelTier](QDialog* surface) -> QWidget* {
    return new SkillLaunchSheet(skill, modelTier, surface);
  };
  auto shown = showDesktopSheetOrDialog(context, std::move(builder), SheetOptions{QString(), 20});
  const QVariant result = co_await std::move(shown);
  if (!result.isValid() || result.toString().isEmpty()) co_return std::nullopt;
  co_return result.toString();
}

}  // namespace corvelle::app
