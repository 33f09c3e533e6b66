#include "skills/ui/skill_authoring_sheet.h"

#include "skills/skill_registry.h"
#include "widgets/desktop_surfaces.h"

#include <QDialog>

namespace corvelle::app {

SkillAuthoringSheet::SkillAuthoringSheet(SkillRegistry& registry, QDialog* surface, QWidget* parent)
    : QWidget(parent), _registry(registry), _surface(surface) {
  setObjectName(QStringLiteral("skillAuthoringSheet"));
}

QCoro::Task<> SkillAuthoringSheet::importFile() { co_return; }

QCoro::Task<std::optional<QString>> showSkillAuthoringSheet(QWidget* context, SkillRegistry& registry) {
  SurfaceBuilder builder = [&registry](QDialog* surface) -> QWidget* {
    return new SkillAuthoringSheet(registry, surface);
  };
  auto shown = showDesktopSheetOrDialog(context, std::move(builder), SheetOptions{QString(), 20});
  const QVariant result = co_await std::move(shown);
  if (!result.isValid() || result.toString().isEmpty()) co_return std::nullopt;
  co_return result.toString();
}

}  // namespace corvelle::app
