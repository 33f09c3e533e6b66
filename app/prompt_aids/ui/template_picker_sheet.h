#pragma once

#include "prompt_aids/template_autofill.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QTabWidget;

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

struct TemplatePickerInputs {
  platform::Preferences* prefs = nullptr;  // none: the sheet has nothing to show
  std::function<void(const QString&)> onTemplateChosen;
  std::function<void()> onViewAll;
  // The chat's pending attachments: whether there are any, and the first one.
  bool hasAttachments = false;
  std::optional<TemplateAttachment> firstAttachment;
  bool analyticsReady = false;
};

// The composer's template picker: quick chips (favourites, recents, suggestions) and every
// template by category. A template that auto-fill covers is used at once; any other opens
// a form for its variables first.
class TemplatesBottomSheet : public QWidget {
  Q_OBJECT
 public:
  explicit TemplatesBottomSheet(TemplatePickerInputs inputs, QWidget* parent = nullptr);

  // Rebuilds both tabs from the library.
  void reload();

 private:
  QWidget* buildQuickTab();
  QWidget* buildPromptTab();
  void apply(const PromptTemplate& tpl, const TemplateValues& values);

  TemplatePickerInputs _in;
  QTabWidget* _tabs = nullptr;
};

// What the composer needs: shows the picker (a dialog on the desktop shell, else a sheet);
// a chosen text goes to `onChosen`, also one chosen on the templates screen that "View All"
// opens. `onScreenClosed` runs when that screen goes away.
struct TemplatePickerFlow {
  TemplatePickerInputs picker;  // its callbacks are set by the flow
  std::function<void(const QString&)> onChosen;
  std::function<void()> onScreenClosed;
};
QCoro::Task<> showTemplatePicker(QWidget* context, TemplatePickerFlow flow);

// The category's icon glyph in lists and chips.
QString templateCategoryIcon(const QString& category);

}  // namespace corvelle::app
