/*
 * Builds a form from a skill's parameters and launches the skill with what was entered. `_values`
 * is the shared state: the constructor fills in the defaults, the inputs write through `setValue`,
 * and `refresh` derives the folder texts and the Run button from it. `run` passes copies of the
 * skill and values to `launcher`, then closes the surface with the task id or shows the failure
 * and lets the person try again. Both `run` and `chooseFolderFor` suspend, so they check that the
 * sheet still exists before touching it again. `showSkillLaunchSheet` waits for the surface and
 * returns the id it was closed with.
 */
#include "skills/ui/skill_launch_sheet.h"

#include "agents/agent_runtime.h"
#include "agents/tools/agent_tool_registry.h"
#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "skills/skill_runner.h"
#include "skills/slash_commands.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/file_pick.h"
#include "widgets/focus_ring.h"
#include "widgets/start_aligned_labels.h"
#include "widgets/wheel_guard.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace corvelle::app {

namespace {

using ojson = nlohmann::ordered_json;

// A button's text as written: an "&" in it is a character, not a shortcut mark.
QString skillButtonText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// A skill file's own texts as the sheet shows them: every label is laid out whole on the UI
// thread, and a 1 MB one takes seconds.
constexpr qsizetype kShownNameChars = 200;
constexpr qsizetype kShownDescriptionChars = 4000;

// The label is cut before the required wording is put around it, so a long label cannot push that
// wording out of the shown part.
QString skillFieldLabel(const SkillParameter& parameter) {
  const QString label = shownStart(parameter.label, kShownNameChars);
  return parameter.required ? AppLocalizations::current().skillLaunchRequired(label) : label;
}

// The entered text as a number, as a person writes one ("3", "-2.5", "1e3"); null otherwise.
ojson skillNumberValue(const QString& text) {
  // Whole numbers are tried first so that "3" stays an integer in the JSON. "-2.5" and "1e3" fail
  // there and become doubles, as does a whole number too large for 64 bits. "12a" and "3,5" fail
  // both and give null; the parsing does not follow the system's locale. The finite check turns
  // away "inf" and "nan", which parse as doubles but have no JSON form.
  const QString trimmed = text.trimmed();
  bool ok = false;
  const qlonglong whole = trimmed.toLongLong(&ok);
  if (ok) return ojson(qint64(whole));
  const double number = trimmed.toDouble(&ok);
  if (ok && std::isfinite(number)) return ojson(number);
  return ojson();
}

// The strings are taken by value, so the coroutine owns them whatever the caller does with its
// own. An empty `startIn` opens the home folder.
QCoro::Task<std::optional<QString>> chooseSkillFolder(QWidget* parent, QString title, QString startIn) {
  auto* dialog = new QFileDialog(parent ? parent->window() : QApplication::activeWindow(), title,
                                 startIn.isEmpty() ? QDir::homePath() : startIn);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  const std::optional<QString> picked = co_await awaitFilePick(dialog);
  if (!picked) co_return std::nullopt;
  // Removes redundant parts of the path: "/a/b/../c/" becomes "/a/c".
  co_return QDir::cleanPath(*picked);
}

}  // namespace

// The default `launcher`. Skill and values are taken by value because they must survive the wait
// for the model before they are moved into the launch. Nothing is caught here: a refusal travels
// through the task to `run`, which words it for the person.
QCoro::Task<QString> launchSkillOnRuntime(Skill skill, SkillParamValues values, AgentModelTier modelTier) {
  auto current = AgentModelCatalog::currentModelRef();
  QString modelRef = co_await std::move(current);
  if (modelRef.isEmpty()) modelRef = QStringLiteral("mock");
  // Read after the wait for the model, so the set reflects the tools installed when the launch is
  // made.
  const QStringList installedList = AgentToolRegistry::installedToolNames();
  QSet<QString> installed(installedList.begin(), installedList.end());
  auto launching = SkillRunner::launch(AgentRuntime::instance(), std::move(skill), std::move(values),
                                       std::move(installed), modelRef, modelTier);
  const AgentTask task = co_await std::move(launching);
  co_return task.id;
}

// The order matters: defaults go into `_values` first because `inputFor` reads them for check
// boxes and choices, and `refresh` comes after the inputs and `_run` exist because it writes to
// both.
SkillLaunchSheet::SkillLaunchSheet(Skill skill, AgentModelTier modelTier, QDialog* surface, QWidget* parent)
    : QWidget(parent),
      launcher(&launchSkillOnRuntime),
      _skill(std::move(skill)),
      _modelTier(modelTier),
      _surface(surface) {
  installWheelGuard();
  installFocusRing();
  setObjectName(QStringLiteral("skillLaunchSheet"));
  // The dialog's title is the label of the folder being picked.
  chooseFolder = [this](QWidget* parent, QString startIn) {
    // `_folderTitle` is read when the picker is opened, not when this function is set up;
    // `chooseFolderFor` stores the parameter's label there just before it calls.
    return chooseSkillFolder(parent, _folderTitle, std::move(startIn));
  };
  // A null default leaves the key out of `_values` altogether, which `canRun` treats as not filled
  // in.
  for (const SkillParameter& parameter : _skill.parameters)
    if (!parameter.defaultValue.is_null()) _values[parameter.key] = parameter.defaultValue;

  const auto& texts = AppLocalizations::current();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("skillLaunchScroll"));
  // Lets the content take the width of the scroll area, so long texts wrap to it instead of
  // keeping a width of their own.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("skillLaunchContent"));
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(10);

  auto* title = new QLabel(shownStart(_skill.name, kShownNameChars), content);
  title->setObjectName(QStringLiteral("skillLaunchName"));
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPixelSize(18);
  title->setFont(titleFont);
  layout->addWidget(title);
  auto* description = new QLabel(shownStart(_skill.description, kShownDescriptionChars), content);
  description->setObjectName(QStringLiteral("skillLaunchDescription"));
  description->setTextFormat(Qt::PlainText);
  description->setWordWrap(true);
  layout->addWidget(description);
  auto* divider = new QFrame(content);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setForegroundRole(QPalette::Mid);
  layout->addWidget(divider);

  QWidget* first = nullptr;
  for (const SkillParameter& parameter : _skill.parameters) {
    // `inputFor` parents the row to the sheet; adding it to this layout moves it under `content`,
    // so it scrolls with the rest.
    QWidget* input = inputFor(parameter);
    layout->addWidget(input);
    if (!first) first = input;
  }
  layout->addStretch(1);
  // Handed over once the layout is set and filled, as Qt expects of a scroll area's widget.
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  // The buttons sit outside the scroll area, so Cancel and Run stay in view however many
  // parameters the skill has.
  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(16, 0, 16, 16);
  buttons->addStretch(1);
  auto* cancel = new QPushButton(skillButtonText(texts.agentLaunchCancel()), this);
  cancel->setObjectName(QStringLiteral("skillLaunchCancel"));
  cancel->setAutoDefault(false);
  _run = new QPushButton(skillButtonText(texts.agentLaunchRun()), this);
  _run->setObjectName(QStringLiteral("skillLaunchRun"));
  _run->setProperty("emphasis", QStringLiteral("primary"));
  _run->setAutoDefault(false);
  buttons->addWidget(cancel);
  buttons->addWidget(_run);
  outer->addLayout(buttons);

  connect(cancel, &QPushButton::clicked, this, [this]() {
    // An invalid QVariant is read by `showSkillLaunchSheet` as left without a task.
    if (_surface) closeSurface(_surface, QVariant());
  });
  connect(_run, &QPushButton::clicked, this, [this]() { platform::detach(run(), "skill launch"); });
  alignLabelsToStart(this);
  // First pass over the derived state: it fills the folder labels, which are made without text,
  // and enables Run if the defaults already suffice.
  refresh();
  if (first) {
    // The first field takes the typing; a row's own control when the row holds one.
    if (auto* field = first->findChild<QWidget*>(QStringLiteral("skillParamInput"))) first = field;
    first->setFocus();
  }
}

// Builds one row and connects its control to `setValue`. The control in each row carries the same
// object name, by which the constructor finds what to focus. Handlers capture the key by value,
// since they run long after this call has returned.
QWidget* SkillLaunchSheet::inputFor(const SkillParameter& parameter) {
  const auto& texts = AppLocalizations::current();
  const QString key = parameter.key;
  auto* row = new QWidget(this);
  row->setObjectName(QStringLiteral("skillParam_") + key);
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  // Inserts at the top because the control has to exist first to be the label's buddy; the label
  // still ends up above it.
  auto addLabel = [&](const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text, row);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setBuddy(buddy);
    layout->insertWidget(0, label);
  };
  switch (parameter.type) {
    case ParamType::string:
    case ParamType::number:
    case ParamType::file: {
      auto* field = new QLineEdit(row);
      field->setObjectName(QStringLiteral("skillParamInput"));
      field->setAccessibleName(parameter.label);
      if (parameter.type != ParamType::file)
        field->setText(SkillValidator::valueText(parameter.defaultValue).value_or(QString()));
      const bool number = parameter.type == ParamType::number;
      // Only a hint to input methods such as on-screen keyboards. Letters can still be typed, and
      // `skillNumberValue` turns such text into null.
      if (number) field->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
      // Connected after the default text is set, so filling the field does not write back and the
      // default keeps its JSON type. Later each edit replaces the value: going from "2" to "2x" in
      // a number field stores null, not the old 2.
      connect(field, &QLineEdit::textChanged, this, [this, key, number](const QString& text) {
        setValue(key, number ? skillNumberValue(text) : ojson(text.toStdString()));
      });
      layout->addWidget(field);
      addLabel(skillFieldLabel(parameter), field);
      break;
    }
    case ParamType::boolean: {
      auto* box = new QCheckBox(shownStart(parameter.label, kShownNameChars), row);
      box->setObjectName(QStringLiteral("skillParamInput"));
      const auto value = _values.find(key);
      // Only a JSON true checks the box; the type is tested first because `get<bool>` throws on
      // other types, such as the string "true".
      box->setChecked(value != _values.end() && value->second.is_boolean() && value->second.get<bool>());
      connect(box, &QCheckBox::toggled, this, [this, key](bool on) { setValue(key, ojson(on)); });
      // As wide as its text: a click beside it does nothing, so nothing suggests it would.
      layout->addWidget(box, 0, Qt::AlignLeft);
      break;
    }
    case ParamType::folder: {
      auto* line = new QHBoxLayout();
      line->setContentsMargins(0, 0, 0, 0);
      auto* labels = new QVBoxLayout();
      labels->setSpacing(2);
      auto* title = new QLabel(skillFieldLabel(parameter), row);
      title->setTextFormat(Qt::PlainText);
      title->setWordWrap(true);
      auto* path = new QLabel(row);
      path->setObjectName(QStringLiteral("skillParamPath"));
      path->setTextFormat(Qt::PlainText);
      path->setForegroundRole(QPalette::PlaceholderText);
      path->setMinimumWidth(0);
      // The label's text has no say in the row's width, so a long path cannot widen the sheet or
      // push the button out of view.
      path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      // `refresh` finds the label through this map and writes the path or the "not selected" text
      // into it.
      _folderLabels.insert(key, path);
      labels->addWidget(title);
      labels->addWidget(path);
      auto* choose = new QPushButton(skillButtonText(texts.skillLaunchChoose()), row);
      choose->setObjectName(QStringLiteral("skillParamInput"));
      // With several folder parameters the buttons all show the same text; the parameter's label
      // tells them apart for a screen reader.
      choose->setAccessibleName(parameter.label);
      choose->setAutoDefault(false);
      title->setBuddy(choose);
      connect(choose, &QPushButton::clicked, this,
              [this, key]() { platform::detach(chooseFolderFor(key), "skill folder pick"); });
      line->addLayout(labels, 1);
      line->addWidget(choose, 0, Qt::AlignVCenter);
      layout->addLayout(line);
      break;
    }
    case ParamType::choice: {
      auto* combo = new QComboBox(row);
      combo->setObjectName(QStringLiteral("skillParamInput"));
      combo->setAccessibleName(parameter.label);
      // Leaves out focus by wheel, which a combo box accepts by default, so scrolling the form
      // across it does not take the focus.
      combo->setFocusPolicy(Qt::StrongFocus);
      const QStringList choices = parameter.choices.value_or(QStringList());
      combo->addItems(choices);
      const auto value = _values.find(key);
      // The default's position among the choices: with "a" and "b", a default "b" gives 1, while
      // no default gives -1. Setting -1 is needed because adding items to an empty combo box
      // selects the first one, which would show a choice that `_values` does not hold.
      const int shown = value != _values.end() && value->second.is_string()
                            ? int(choices.indexOf(QString::fromStdString(value->second.get<std::string>())))
                            : -1;
      combo->setCurrentIndex(shown);
      // `activated` reports only what the person picks, unlike a signal for index changes, so code
      // that sets the index writes no value.
      connect(combo, &QComboBox::activated, this, [this, key, combo](int index) {
        if (index >= 0) setValue(key, ojson(combo->itemText(index).toStdString()));
      });
      layout->addWidget(combo);
      addLabel(shownStart(parameter.label, kShownNameChars), combo);
      break;
    }
  }
  return row;
}

// Optional parameters never hold up the launch. A required one does when its key is missing or
// `valueText` gives no text or an empty one. A skill without required parameters can run at once.
bool SkillLaunchSheet::canRun() const {
  for (const SkillParameter& parameter : _skill.parameters) {
    if (!parameter.required) continue;
    const auto value = _values.find(parameter.key);
    if (value == _values.end()) return false;
    const auto text = SkillValidator::valueText(value->second);
    if (!text || text->isEmpty()) return false;
  }
  return true;
}

// Every change after construction comes through here, so the Run button and the folder labels
// cannot fall behind `_values`.
void SkillLaunchSheet::setValue(const QString& key, ojson value) {
  _values[key] = std::move(value);
  refresh();
}

void SkillLaunchSheet::refresh() {
  const auto& texts = AppLocalizations::current();
  for (auto it = _folderLabels.cbegin(); it != _folderLabels.cend(); ++it) {
    const auto value = _values.find(it.key());
    const auto path = value == _values.end() ? std::nullopt : SkillValidator::valueText(value->second);
    QLabel* label = it.value();
    if (!path || path->isEmpty()) {
      // Also drops the tooltip, so no earlier path lingers there.
      label->setText(texts.skillLaunchNotSelected());
      label->setToolTip(QString());
    } else {
      // A long path keeps its start and its last folder.
      label->setText(label->fontMetrics().elidedText(QDir::toNativeSeparators(*path), Qt::ElideMiddle, 420));
      // The label may show a shortened path, so the tooltip carries all of it.
      label->setToolTip(QDir::toNativeSeparators(*path));
    }
  }
  // Both conditions are needed: the inputs stay usable during a launch, and an edit made then
  // calls this too and must not enable Run again.
  _run->setEnabled(canRun() && !_launching);
}

// `key` is taken by value because it is used again after the wait, when a caller's string could be
// gone.
QCoro::Task<> SkillLaunchSheet::chooseFolderFor(QString key) {
  const auto parameter = std::find_if(_skill.parameters.cbegin(), _skill.parameters.cend(),
                                      [&](const SkillParameter& p) { return p.key == key; });
  if (parameter == _skill.parameters.cend() || !chooseFolder) co_return;
  QPointer<SkillLaunchSheet> self(this);
  // Must be set before `chooseFolder` is called, as the default picker takes its title from here.
  _folderTitle = parameter->label;
  const auto current = _values.find(key);
  // The picker opens at the path entered so far; an empty one means no preference.
  const QString startIn =
      current == _values.end() ? QString() : SkillValidator::valueText(current->second).value_or(QString());
  auto choosing = chooseFolder(this, startIn);
  const std::optional<QString> picked = co_await std::move(choosing);
  // The sheet is checked first, before anything uses its members. A cancelled or empty pick leaves
  // the earlier folder in place.
  if (!self || !picked || picked->isEmpty()) co_return;
  setValue(key, ojson(picked->toStdString()));
}

QCoro::Task<> SkillLaunchSheet::run() {
  // Checked here as well as through the disabled button, since `run` is public and can be called
  // without a click.
  if (_launching || !canRun() || !launcher) co_return;
  QPointer<SkillLaunchSheet> self(this);
  // Set before `refresh`, which reads it to disable Run until the launch is settled.
  _launching = true;
  refresh();
  std::optional<QString> id;
  QString failure;
  try {
    // The launcher's parameters are by value, so it works on copies: edits made while it runs do
    // not reach the task being started.
    auto launching = launcher(_skill, _values, _modelTier);
    id = co_await std::move(launching);
  } catch (const AgentLaunchRejected& e) {
    // A refusal for the model tier gets its own sentence, naming the tier of this launch and the
    // one required, in place of the exception's raw text.
    failure = AppLocalizations::current().skillLaunchTierTooLow(agentModelTierName(e.decision().modelTier),
                                                                agentModelTierName(e.decision().requiredTier));
  } catch (const std::exception& e) {
    // Validation, another task running, no runtime, a criterion the skill gets wrong: said
    // here, and the sheet stays with what was entered.
    failure = shownStart(QString::fromUtf8(e.what()), kShownErrorChars);
  }
  // The sheet may have gone during the launch. Up to here only the locals `id` and `failure` were
  // written, so a late result or error is dropped without touching it.
  if (!self) co_return;
  _launching = false;
  // The id becomes the surface's result. `_launching` was already cleared, but Run is not enabled
  // again on this path because the sheet is closing.
  if (id && _surface) {
    closeSurface(_surface, *id);
    co_return;
  }
  if (!failure.isEmpty()) showSnackBarIfPossible(this, SnackBar{failure, 4000});
  // With `_launching` cleared, this enables Run again if the values still allow it, so the person
  // can correct an entry and retry.
  refresh();
}

QCoro::Task<std::optional<QString>> showSkillLaunchSheet(QWidget* context, Skill skill, AgentModelTier modelTier) {
  // The builder owns the skill, because the parameter has been moved from once this line is done;
  // the sheet then gets its own copy.
  SurfaceBuilder builder = [skill = std::move(skill), modelTier](QDialog* surface) -> QWidget* {
    return new SkillLaunchSheet(skill, modelTier, surface);
  };
  auto shown = showDesktopSheetOrDialog(context, std::move(builder), SheetOptions{QString(), 20});
  const QVariant result = co_await std::move(shown);
  // Suspends until the surface closes. The task id comes back from `run`; Cancel gives an invalid
  // value, which becomes none below.
  if (!result.isValid() || result.toString().isEmpty()) co_return std::nullopt;
  co_return result.toString();
}

}  // namespace corvelle::app
