/*
 * Builds the tools settings page and carries out what the person does on it. load reads the stored
 * switches, approvals and detected runtimes into member fields, and rebuild then makes the whole
 * content anew from those fields, the tool catalog and the registry. Actions store their change,
 * update the fields they touch and call rebuild, so no card is ever patched in place. A tool's
 * switch lives in two stores, AgentToolPrefs and ToolRegistry, and the page combines them. Waiting
 * work runs as detached coroutines, which must check that the page still exists before they touch
 * it again.
 */
#include "tools/ui/tool_settings_page.h"

#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "tools/builtin/mem0.h"
#include "tools/code_executor.h"
#include "tools/tool_executor.h"
#include "tools/tool_registry.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/settings_page.h"
#include "widgets/start_aligned_labels.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// Fetched anew on each use and never kept, because changeEvent counts on a rebuild picking up the
// texts of the new language.
const AppLocalizations& texts() { return AppLocalizations::current(); }
platform::Preferences& prefs() { return platform::Preferences::instance(); }

// The same preference that toolsGloballyEnabled is documented to read, so the key must match
// there. It is read with false as the default.
const QString kGlobalKey = QStringLiteral("tools_globally_enabled");
const QString kCodeKey = QStringLiteral("code_exec_enabled");
// A runtime's name is appended to form one key for each language. Renaming a runtime would
// therefore lose the permission stored for it.
const QString kAllowPrefix = QStringLiteral("code_exec_allow_");
// The same four names stand in tools_init.cpp: initializeTools switches them off on a first run
// without a key, and saving a key on this page switches them on. The two lists must stay equal.
const QStringList kMemoryTools = {QStringLiteral("mem0_add_memory"), QStringLiteral("mem0_search_memory"),
                                  QStringLiteral("mem0_list_memories"), QStringLiteral("mem0_delete_memory")};

// Wrapping makes a label's height depend on its width, which matters to rows and dialogs that size
// themselves. Null for name or style leaves that property unset.
QLabel* label(const QString& text, QWidget* parent, const char* name = nullptr, const char* style = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  if (name) l->setObjectName(QString::fromLatin1(name));
  if (style) l->setProperty("textStyle", QString::fromLatin1(style));
  return l;
}

// The font is read, changed and set again because a widget's own font cannot be edited in place.
QLabel* bold(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* l = label(text, parent, name);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

// The colour comes from a palette role and not from a fixed value, so it follows the palette in
// use.
QLabel* muted(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* l = label(text, parent, name, "bodySmall");
  l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

// A card's head: an emoji or icon text, a bold title and an optional subtitle.
QWidget* cardHead(QWidget* card, const QString& icon, const QString& title, const QString& subtitle = {},
                  QLabel** subtitleOut = nullptr) {
  // The card must already have a layout, since the finished row is added to it here. The returned
  // row always has a QHBoxLayout, and callers cast to that type to put a button or badge at its
  // end.
  auto* row = new QWidget(card);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  if (!icon.isEmpty()) {
    auto* i = new QLabel(icon, row);
    i->setProperty("textStyle", QStringLiteral("titleLarge"));
    h->addWidget(i, 0, Qt::AlignTop);
  }
  auto* col = new QVBoxLayout();
  col->setSpacing(2);
  auto* t = bold(title, row);
  t->setProperty("textStyle", QStringLiteral("titleMedium"));
  col->addWidget(t);
  if (!subtitle.isEmpty()) {
    auto* s = muted(subtitle, row);
    col->addWidget(s);
    // Written only when there is a subtitle, so callers start with a null pointer and test it
    // afterwards.
    if (subtitleOut) *subtitleOut = s;
  }
  // The stretch gives the spare width to the texts, which keeps a widget added later at the far
  // edge.
  h->addLayout(col, 1);
  card->layout()->addWidget(row);
  return row;
}

// A row of a label and a bold value.
QWidget* propertyRow(QWidget* parent, const QString& name, const QString& value, const char* objectName = nullptr) {
  // Unlike cardHead, this only makes the row; the caller adds it to a layout.
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 2, 0, 2);
  h->addWidget(new QLabel(name, row));
  h->addStretch();
  auto* v = bold(value, row, objectName);
  // bold turns wrapping on, but a value should stay on one line and let the stretch before it take
  // the free space.
  v->setWordWrap(false);
  h->addWidget(v);
  return row;
}

QPushButton* textButton(const QString& text, QWidget* parent, const char* name) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// A clickable row: title, subtitle and an optional trailing mark.
QPushButton* actionRow(QWidget* parent, const QString& title, const QString& subtitle, const char* name,
                       const QString& trailing = {}) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  // The labels sit in a layout inside the button. A plain label leaves mouse presses to its
  // parent, so a click on the text still counts as a click on the row.
  auto* h = new QHBoxLayout(b);
  h->setContentsMargins(4, 6, 4, 6);
  auto* col = new QVBoxLayout();
  col->setSpacing(1);
  col->addWidget(new QLabel(title, b));
  if (!subtitle.isEmpty()) col->addWidget(muted(subtitle, b));
  h->addLayout(col, 1);
  if (!trailing.isEmpty()) h->addWidget(new QLabel(trailing, b));
  // The button has no text of its own and its size hint ignores the inner layout, so without this
  // minimum the labels would be cut off.
  b->setMinimumHeight(h->sizeHint().height() + 4);
  return b;
}

QDialog* makeDialog(QWidget* parent, const char* name, const QString& title) {
  // The parent is the top-level window and not the page, so a dialog can outlive the page that
  // opened it. Handlers that continue after a wait therefore check the page and the dialog
  // separately.
  auto* dialog = new QDialog(parent ? parent->window() : nullptr);
  dialog->setObjectName(QString::fromLatin1(name));
  // Lets the details, statistics and key dialogs be opened and forgotten. The two dialogs whose
  // answer is awaited switch this off and delete themselves later.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setMinimumWidth(380);
  // Always a vertical box: buttonRow and several callers cast the dialog's layout to that type.
  // The heading is its first item.
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(22, 20, 22, 16);
  layout->setSizeConstraint(QLayout::SetMinimumSize);  // wrapped texts keep their full height
  layout->setSpacing(10);
  auto* heading = bold(title, dialog, "dialogTitle");
  heading->setProperty("textStyle", QStringLiteral("titleLarge"));
  layout->addWidget(heading);
  return dialog;
}

// Appends at the current end of the dialog, so call it after the content has been added. The
// leading stretch pushes buttons to the far side; a button inserted at index 0 lands before the
// stretch, on the near side.
QHBoxLayout* buttonRow(QDialog* dialog) {
  auto* row = new QHBoxLayout();
  row->addStretch();
  static_cast<QVBoxLayout*>(dialog->layout())->addLayout(row);
  return row;
}

// Changes the first character only, so "abC" becomes "AbC". It is for display; preference keys
// keep the name as it is.
QString capitalised(const QString& text) { return text.isEmpty() ? text : text.left(1).toUpper() + text.mid(1); }

}  // namespace

// The constructor does not wait for load. Until that finishes there is only the frame with its
// title, and the content follows once the body has been created.
ToolSettingsPage::ToolSettingsPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("toolSettingsPage"));
  _frame = std::make_unique<SettingsPageFrame>(this, texts().toolsTitle());
  platform::detach(load(), "tools page load");
}

ToolSettingsPage::~ToolSettingsPage() = default;

// Both stores must agree for a registered tool: off in either one means off. A tool that is in the
// catalog but not in the registry is judged by AgentToolPrefs alone. The global switch is not
// considered, nor whether the tool is offered to models now.
bool ToolSettingsPage::isEffectivelyEnabled(const QString& toolName) const {
  if (!AgentToolPrefs::isEnabled(toolName)) return false;
  auto& registry = ToolRegistry::instance();
  return !registry.getTool(toolName) || registry.isToolEnabled(toolName);
}

// Catalog order first, then registered tools that the catalog does not know, in registration
// order. With a catalog of a, b and a registry of b, c the result is a, b, c, so the tool in both
// is counted once.
QStringList ToolSettingsPage::allTools() const {
  QStringList names = tool_catalog::catalogedTools();
  for (const auto& tool : ToolRegistry::instance().getAllTools())
    if (!names.contains(tool->name)) names << tool->name;
  return names;
}

// Whatever is registered but not in the catalog ends up here, whatever its category. The result is
// sorted so that the card does not depend on the order of registration; the order is by character
// code, with capitals before small letters.
QStringList ToolSettingsPage::discoveredTools() const {
  const QStringList cataloged = tool_catalog::catalogedTools();
  QStringList names;
  for (const auto& tool : ToolRegistry::instance().getAllTools())
    if (!cataloged.contains(tool->name)) names << tool->name;
  std::sort(names.begin(), names.end());
  return names;
}

// A registered tool's own description wins; the catalog text serves for tools without a record.
QString ToolSettingsPage::descriptionOf(const QString& toolName) const {
  if (const auto tool = ToolRegistry::instance().getTool(toolName)) return tool->description;
  return tool_catalog::toolDescription(toolName);
}

void ToolSettingsPage::message(const QString& text, int durationMs) {
  showSnackBarIfPossible(this, SnackBar{text, durationMs, {}, {}});
}

// Collects everything in local variables first and writes to the members only after the last wait.
// The page may be destroyed during a wait, so nothing before the check may use a member.
QCoro::Task<> ToolSettingsPage::load() {
  QPointer<ToolSettingsPage> self(this);
  auto configuredTask = Mem0Config::isConfigured();
  const bool configured = co_await std::move(configuredTask);
  auto allowedTask = ToolApprovalPrefs::alwaysAllowed();
  const QStringList allowed = co_await std::move(allowedTask);
  // The defaults for keys never stored differ: code execution counts as on, while a language
  // permission and the global switch count as off.
  const bool codeOn = prefs().getBool(kCodeKey, true);
  QMap<QString, bool> permissions;
  QMap<QString, std::optional<QString>> interpreters;
  for (const auto& row : RuntimeDetector::platformRuntimes()) {
    permissions.insert(row.name, prefs().getBool(kAllowPrefix + row.name, false));
    // Runtimes are detected one after the other, so the page appears only when the slowest path
    // through the whole list is done.
    auto detect = RuntimeDetector::detectRuntime(row.name);
    interpreters.insert(row.name, co_await std::move(detect));
  }
  // From here to the end there are no more waits, so one check covers all the writes below.
  if (!self) co_return;
  _globallyEnabled = prefs().getBool(kGlobalKey, false);
  _mem0Configured = configured;
  _alwaysAllowed = allowed;
  _codeExecutionEnabled = codeOn;
  _languagePermissions = permissions;
  _interpreters = interpreters;
  _loading = false;
  // rebuild returns at once without a body, so this has to come before it. The body's layout must
  // be a vertical box, because rebuild casts it to one.
  _body = _frame->showBody(760);
  rebuild();
}

void ToolSettingsPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    // The title belongs to the frame and not to the rebuilt content, so it is changed separately.
    // During loading no rebuild is needed, since load ends with one that uses the new texts.
    _frame->title()->setText(texts().toolsTitle());
    if (!_loading) rebuild();
  }
}

// Replaces the whole content, so pointers to widgets inside it do not survive an action. That is
// why the handlers capture names and values and not widgets of the page.
void ToolSettingsPage::rebuild() {
  if (!_body) return;
  auto* layout = static_cast<QVBoxLayout*>(_body->layout());
  if (_content) {
    // Out of the page at once (a switch inside it may be the sender), deleted later.
    _content->hide();
    // Losing its parent also takes the widget out of the body's layout, so the old content no
    // longer fills a place there when the new one is inserted.
    _content->setParent(nullptr);
    _content->deleteLater();
  }
  // Set before the builders run, because they create their cards as children of _content.
  _content = new QWidget(_body);
  _content->setObjectName(QStringLiteral("toolsContent"));
  auto* column = new QVBoxLayout(_content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // The order of these calls is the order of the cards on the page.
  buildGlobalCard(column);
  buildSummaryCard(column);
  for (const auto& family : tool_catalog::families()) buildFamilyCard(column, family);
  buildDiscoveredCard(column);
  buildAlwaysAllowedCard(column);
  buildMaintenanceCard(column);
  buildMem0Card(column);
  buildCodeExecutionCard(column);
  buildAboutCard(column);
  column->addStretch();
  // Runs after the builders, so that the labels of all the cards already exist.
  alignLabelsToStart(_content);
  // Index 0 keeps the content ahead of anything else the body's layout may hold.
  layout->insertWidget(0, _content);
  _content->show();  // made after the page was shown
}

// Cards

void ToolSettingsPage::buildGlobalCard(QVBoxLayout* body) {
  auto* card = settingsCard(_content, QStringLiteral("toolsGlobalCard"));
  auto* row = new QHBoxLayout();
  auto* icon = new QLabel(_globallyEnabled ? QStringLiteral("⏻") : QStringLiteral("⭘"), card);
  icon->setProperty("textStyle", QStringLiteral("titleLarge"));
  if (_globallyEnabled) icon->setForegroundRole(QPalette::Highlight);
  row->addWidget(icon);
  auto* col = new QVBoxLayout();
  col->addWidget(bold(texts().toolsEnable(), card));
  col->addWidget(muted(_globallyEnabled ? texts().toolsPageGlobalOn() : texts().toolsPageGlobalOff(), card,
                       "toolsGlobalSubtitle"));
  row->addLayout(col, 1);
  auto* toggle = new QCheckBox(card);
  toggle->setObjectName(QStringLiteral("toolsGlobalSwitch"));
  // The box shows the member's state and not a pending wish. A click ticks it at once, and the
  // rebuild after the confirmation dialog brings it back in line with the answer.
  toggle->setChecked(_globallyEnabled);
  row->addWidget(toggle);
  static_cast<QVBoxLayout*>(card->layout())->addLayout(row);
  QPointer<ToolSettingsPage> self(this);
  // The clicked signal fires for a person's action and not for setChecked, so filling in the state
  // during a rebuild does not store anything. The other switches on the page rely on this as well.
  connect(toggle, &QCheckBox::clicked, this, [self](bool on) {
    if (self) platform::detach(self->setGloballyEnabled(on), "tools global switch");
  });
  body->addWidget(card);
}

void ToolSettingsPage::buildSummaryCard(QVBoxLayout* body) {
  auto* card = settingsCard(_content, QStringLiteral("toolsSummaryCard"));
  cardHead(card, {}, texts().toolsSystem());
  const QStringList all = allTools();
  // Counts the tools' own switches even while tools are globally off, so this number can be above
  // zero when nothing can be used.
  const auto enabled =
      std::count_if(all.begin(), all.end(), [this](const QString& n) { return isEffectivelyEnabled(n); });
  card->layout()->addWidget(
      propertyRow(card, texts().toolsPageTotalTools(), QString::number(all.size()), "toolsTotal"));
  card->layout()->addWidget(
      propertyRow(card, texts().toolsPageEnabledTools(), QString::number(enabled), "toolsEnabledCount"));
  card->layout()->addWidget(muted(texts().toolsIntro(), card));
  body->addWidget(card);
}

// The button offers one direction at a time. With 3 of 5 tools on it reads "all" and switches all
// five on; only at 5 of 5 does it read "none" and switch them off.
void ToolSettingsPage::buildFamilyCard(QVBoxLayout* body, const ToolFamily& family) {
  auto* card = settingsCard(_content, QStringLiteral("toolsFamily_") + family.id);
  const auto on = std::count_if(family.tools.begin(), family.tools.end(),
                                [this](const QString& n) { return isEffectivelyEnabled(n); });
  const bool allOn = on == family.tools.size();
  auto* head =
      cardHead(card, family.emoji, family.title, texts().toolsFamilySummary(family.subtitle, on, family.tools.size()));
  auto* button = textButton(allOn ? texts().toolsPageNone() : texts().toolsPageAll(), head, "toolsFamilyButton");
  // setFamilyEnabled does not look at the global switch itself, so disabling the button is what
  // keeps a family unchanged while tools are off.
  button->setEnabled(_globallyEnabled);
  static_cast<QHBoxLayout*>(head->layout())->addWidget(button, 0, Qt::AlignTop);
  QPointer<ToolSettingsPage> self(this);
  // Captures a copy of the family, because the parameter is a reference that need not exist any
  // more when the click comes. allOn is the state at the time of building, which matches what the
  // button says.
  connect(button, &QPushButton::clicked, this, [self, family, allOn] {
    if (self) platform::detach(self->setFamilyEnabled(family, !allOn), "tools family switch");
  });
  for (const QString& name : family.tools) card->layout()->addWidget(buildToolRow(card, name));
  body->addWidget(card);
}

void ToolSettingsPage::buildDiscoveredCard(QVBoxLayout* body) {
  // The registry is read at each rebuild, so tools that a server adds while the page is open show
  // up with the next one. Without such tools the card is left out.
  const QStringList names = discoveredTools();
  if (names.isEmpty()) return;
  auto* card = settingsCard(_content, QStringLiteral("toolsDiscoveredCard"));
  cardHead(card, QStringLiteral("🔌"), texts().toolsConnectedServers(), texts().toolsMcpSubtitle());
  for (const QString& name : names) card->layout()->addWidget(buildToolRow(card, name));
  body->addWidget(card);
}

QWidget* ToolSettingsPage::buildToolRow(QWidget* parent, const QString& toolName) {
  // The row is itself a button with a checkbox inside. The checkbox handles its own clicks, so
  // switching a tool does not open its details as well.
  auto* row = new QPushButton(parent);
  row->setObjectName(QStringLiteral("toolRow_") + toolName);
  row->setFlat(true);
  // While tools are globally off the whole row is disabled, so the details dialog cannot be opened
  // from it either.
  row->setEnabled(_globallyEnabled);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(4, 4, 4, 4);
  auto* col = new QVBoxLayout();
  col->setSpacing(1);
  auto* title = new QLabel(toolName, row);
  // Shows a name exactly as written; a label would otherwise guess the format and might render
  // text that looks like markup.
  title->setTextFormat(Qt::PlainText);
  // Created empty because its font is needed to measure the description before the text is set.
  auto* subtitle = muted(QString(), row, "toolRowDescription");
  // At most two lines, cut with an ellipsis.
  const QString description = descriptionOf(toolName);
  const QFontMetrics metrics(subtitle->font());
  // Elision knows only a single line, so two lines are approximated as 2 * 520 = 1040 pixels of
  // text, which the label then wraps. The tooltip keeps the full description.
  subtitle->setText(metrics.elidedText(description, Qt::ElideRight, 2 * 520));
  subtitle->setToolTip(description);
  if (!_globallyEnabled) title->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(title);
  col->addWidget(subtitle);
  h->addLayout(col, 1);
  auto* toggle = new QCheckBox(row);
  toggle->setObjectName(QStringLiteral("toolSwitch"));
  toggle->setChecked(isEffectivelyEnabled(toolName));
  toggle->setEnabled(_globallyEnabled);
  h->addWidget(toggle);
  // Has to happen before the height is taken below, since a layout leaves hidden widgets out of
  // its size hint.
  subtitle->setVisible(!description.isEmpty());
  // A button does not size itself to a layout inside it.
  row->setMinimumHeight(h->sizeHint().height() + 4);
  // A button's height is fixed by default; a two-line description needs the row to grow.
  row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  QPointer<ToolSettingsPage> self(this);
  // The name is captured by copy, as the parameter refers to a string that belongs to the caller's
  // loop.
  connect(toggle, &QCheckBox::clicked, this, [self, toolName](bool on) {
    if (self) platform::detach(self->setToolEnabled(toolName, on), "tool switch");
  });
  connect(row, &QPushButton::clicked, this, [self, toolName] {
    if (self) self->showToolDetailsDialog(toolName);
  });
  return row;
}

void ToolSettingsPage::buildAlwaysAllowedCard(QVBoxLayout* body) {
  auto* card = settingsCard(_content, QStringLiteral("toolsAlwaysAllowedCard"));
  QLabel* subtitle = nullptr;
  // The card is shown even with an empty list; the subtitle then says so.
  cardHead(card, QStringLiteral("🛡"), texts().toolsAlwaysAllowed(),
           _alwaysAllowed.isEmpty() ? texts().toolsPageAlwaysAllowedEmpty() : texts().toolsPageAlwaysAllowedSome(),
           &subtitle);
  // The pointer stays null when the subtitle text is empty, hence the test.
  if (subtitle) subtitle->setObjectName(QStringLiteral("toolsAlwaysAllowedSubtitle"));
  QPointer<ToolSettingsPage> self(this);
  for (const QString& name : _alwaysAllowed) {
    auto* row = new QWidget(card);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(4, 0, 4, 0);
    h->addWidget(new QLabel(QStringLiteral("✓"), row));
    h->addWidget(new QLabel(name, row), 1);
    auto* remove = new QToolButton(row);
    remove->setObjectName(QStringLiteral("toolsRemoveAllowed_") + name);
    remove->setText(QStringLiteral("✕"));
    remove->setToolTip(texts().toolsAskAgainFor(name));
    h->addWidget(remove);
    // The approval is removed without asking first. If it was a mistake, the tool merely asks
    // again at its next use.
    connect(remove, &QToolButton::clicked, this, [self, name] {
      if (self) platform::detach(self->removeAlwaysAllowed(name), "tools remove approval");
    });
    card->layout()->addWidget(row);
  }
  body->addWidget(card);
}

void ToolSettingsPage::buildMaintenanceCard(QVBoxLayout* body) {
  auto* card = settingsCard(_content, QStringLiteral("toolsMaintenanceCard"));
  auto* reset = actionRow(card, texts().toolsResetPrefs(), texts().toolsResetPrefsSubtitle(), "toolsResetPrefsRow");
  auto* stats = actionRow(card, texts().toolsStats(), {}, "toolsStatsRow", QStringLiteral("›"));
  card->layout()->addWidget(reset);
  card->layout()->addWidget(stats);
  QPointer<ToolSettingsPage> self(this);
  // The reset waits for an answer, so it is a coroutine and gets detached; the statistics dialog
  // is opened and left to itself.
  connect(reset, &QPushButton::clicked, this, [self] {
    if (self) platform::detach(self->showResetDialog(), "tools reset dialog");
  });
  connect(stats, &QPushButton::clicked, this, [self] {
    if (self) self->showStatisticsDialog();
  });
  body->addWidget(card);
}

void ToolSettingsPage::buildMem0Card(QVBoxLayout* body) {
  auto* card = settingsCard(_content, QStringLiteral("toolsMem0Card"));
  auto* head = cardHead(card, QStringLiteral("🧠"), texts().toolsMem0Sync());
  auto* badge = new QLabel(_mem0Configured ? texts().toolsPageConfigured() : texts().toolsPageNotSet(), head);
  badge->setObjectName(QStringLiteral("toolsMem0Badge"));
  badge->setStyleSheet(QStringLiteral("QLabel{color:white;background:%1;border-radius:8px;padding:2px 8px;}")
                           .arg(_mem0Configured ? QStringLiteral("#2e7d32") : QStringLiteral("#757575")));
  static_cast<QHBoxLayout*>(head->layout())->addWidget(badge, 0, Qt::AlignTop);
  card->layout()->addWidget(muted(texts().toolsMem0SyncBody(), card));
  // Both states give the same row, with the same object name and the same handler; only the texts
  // differ. The dialog finds out for itself whether there is a key to remove.
  auto* keyRow = _mem0Configured ? actionRow(card, QStringLiteral("🔑  ") + texts().toolsPageKeyConfigured(),
                                             texts().toolsPageKeyConfiguredHint(), "toolsMem0KeyRow")
                                 : actionRow(card, QStringLiteral("🔒  ") + texts().toolsPageConfigureKey(),
                                             texts().toolsPageConfigureKeyHint(), "toolsMem0KeyRow");
  card->layout()->addWidget(keyRow);
  if (!_mem0Configured) card->layout()->addWidget(muted(texts().toolsMem0GetKey(), card));
  QPointer<ToolSettingsPage> self(this);
  connect(keyRow, &QPushButton::clicked, this, [self] {
    if (self) platform::detach(self->showMem0ConfigDialog(), "tools mem0 dialog");
  });
  body->addWidget(card);
}

void ToolSettingsPage::buildCodeExecutionCard(QVBoxLayout* body) {
  auto* card = settingsCard(_content, QStringLiteral("toolsCodeCard"));
  // Iterating a QMap yields its values, so p is the optional interpreter and not a key and value
  // pair.
  const auto found =
      std::count_if(_interpreters.begin(), _interpreters.end(), [](const auto& p) { return p.has_value(); });
  QLabel* detected = nullptr;
  // The singular text is for exactly one runtime; zero takes the plural.
  cardHead(card, QStringLiteral("▶"), texts().toolsCodeExecution(),
           found == 1 ? texts().toolsPageRuntimeDetected(found) : texts().toolsPageRuntimesDetected(found), &detected);
  if (detected) detected->setObjectName(QStringLiteral("toolsRuntimesDetected"));
  QPointer<ToolSettingsPage> self(this);

  auto* switchRow = new QHBoxLayout();
  auto* col = new QVBoxLayout();
  col->addWidget(new QLabel(texts().toolsEnableCodeExecution(), card));
  col->addWidget(
      muted(_codeExecutionEnabled ? texts().toolsPageCodeOn() : texts().toolsPageCodeOff(), card, "toolsCodeSubtitle"));
  switchRow->addLayout(col, 1);
  auto* codeSwitch = new QCheckBox(card);
  codeSwitch->setObjectName(QStringLiteral("toolsCodeSwitch"));
  codeSwitch->setChecked(_codeExecutionEnabled);
  switchRow->addWidget(codeSwitch);
  static_cast<QVBoxLayout*>(card->layout())->addLayout(switchRow);
  connect(codeSwitch, &QCheckBox::clicked, this, [self](bool on) {
    if (self) platform::detach(self->setCodeExecutionEnabled(on), "code execution switch");
  });

  // With code execution off the permissions are only left out of the card. Their stored values are
  // kept and appear again when it is switched back on.
  if (_codeExecutionEnabled) {
    card->layout()->addWidget(bold(texts().toolsLanguagePermissions(), card));
    for (const auto& runtime : RuntimeDetector::platformRuntimes()) {
      // A copy, because the handler below captures the name and runs long after this loop.
      const QString name = runtime.name;
      // A name missing from the map gives an empty optional and so counts as not installed.
      const bool installed = _interpreters.value(name).has_value();
      auto* row = new QWidget(card);
      row->setObjectName(QStringLiteral("toolsLanguage_") + name);
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(4, 0, 4, 0);
      auto* mark = new QLabel(installed ? QStringLiteral("✔") : QStringLiteral("✘"), row);
      mark->setStyleSheet(installed ? QStringLiteral("color:#2e7d32;") : QStringLiteral("color:#9e9e9e;"));
      h->addWidget(mark);
      auto* names = new QVBoxLayout();
      auto* title = new QLabel(capitalised(name), row);
      if (!installed) title->setForegroundRole(QPalette::PlaceholderText);
      names->addWidget(title);
      // A missing interpreter outranks the stored permission: a language that was allowed and then
      // uninstalled reads as not installed, not as always allowed.
      names->addWidget(muted(!installed                         ? texts().toolsPageNotInstalled()
                             : _languagePermissions.value(name) ? texts().toolsPageAlwaysAllow()
                                                                : texts().toolsPageAskEachTime(),
                             row, "toolsLanguageSubtitle"));
      h->addLayout(names, 1);
      // Without an interpreter there is no switch, so the permission of such a language can be
      // changed only by the reset row below.
      if (installed) {
        auto* allow = new QCheckBox(row);
        allow->setObjectName(QStringLiteral("toolsLanguageSwitch"));
        allow->setChecked(_languagePermissions.value(name));
        h->addWidget(allow);
        connect(allow, &QCheckBox::clicked, this, [self, name](bool on) {
          if (self) platform::detach(self->setLanguageAllowed(name, on), "code language switch");
        });
      }
      card->layout()->addWidget(row);
    }
    auto* refresh = actionRow(card, texts().toolsRefreshRuntimes(), texts().toolsRefreshRuntimesSubtitle(),
                              "toolsRefreshRuntimesRow");
    auto* reset = actionRow(card, texts().toolsResetPermissions(), texts().toolsResetPermissionsSubtitle(),
                            "toolsResetPermissionsRow");
    card->layout()->addWidget(refresh);
    card->layout()->addWidget(reset);
    connect(refresh, &QPushButton::clicked, this, [self] {
      if (self) platform::detach(self->refreshRuntimes(), "refresh runtimes");
    });
    connect(reset, &QPushButton::clicked, this, [self] {
      if (self) platform::detach(self->resetPermissions(), "reset code permissions");
    });
  }
  body->addWidget(card);
}

void ToolSettingsPage::buildAboutCard(QVBoxLayout* body) {
  auto* card = settingsCard(_content, QStringLiteral("toolsAboutCard"));
  cardHead(card, {}, texts().toolsAbout());
  // Fixed texts without state. They are made on each rebuild like the rest, which also keeps them
  // in the current language.
  const struct {
    QString emoji, title, text;
  } items[] = {
      {QStringLiteral("🔧"), texts().toolsPageAboutWhat(), texts().toolsPageAboutWhatBody()},
      {QStringLiteral("🔒"), texts().toolsPageAboutPrivacy(), texts().toolsPageAboutPrivacyBody()},
      {QStringLiteral("⚡"), texts().toolsPageAboutPerformance(), texts().toolsPageAboutPerformanceBody()},
  };
  for (const auto& item : items) {
    auto* row = new QWidget(card);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 2, 0, 2);
    h->addWidget(new QLabel(item.emoji, row), 0, Qt::AlignTop);
    auto* col = new QVBoxLayout();
    col->addWidget(bold(item.title, row));
    col->addWidget(label(item.text, row));
    h->addLayout(col, 1);
    card->layout()->addWidget(row);
  }
  body->addWidget(card);
}

// Actions

QCoro::Task<> ToolSettingsPage::setGloballyEnabled(bool on) {
  // Switching on needs a confirmation, and the dialog's coroutine stores the result. Nothing of
  // the page is used after this wait, so no check follows it.
  if (on) {
    auto dialog = showEnableToolsDialog();
    co_await std::move(dialog);
    co_return;
  }
  // Switching off takes effect at once, with no question. The single tools keep their own
  // switches, so turning tools on again brings back the same selection.
  prefs().setBool(kGlobalKey, false);
  _globallyEnabled = false;
  rebuild();
  message(texts().toolsDisabled());
}

// The name is taken by value because the coroutine runs on after the caller has returned; a
// reference could point to a string that is gone after the first wait.
QCoro::Task<> ToolSettingsPage::setToolEnabled(QString toolName, bool on) {
  // A second guard beside the disabled rows: a tool's switch does not change while tools are
  // globally off.
  if (!_globallyEnabled) co_return;
  QPointer<ToolSettingsPage> self(this);
  auto agent = AgentToolPrefs::setEnabled(toolName, on);
  co_await std::move(agent);
  // Writes the second store too, since isEffectivelyEnabled needs both to be on. The registry is
  // asked after the wait because a server's tool may have been removed meanwhile.
  if (ToolRegistry::instance().getTool(toolName)) {
    auto registry = ToolRegistry::instance().setToolEnabled(toolName, on);
    co_await std::move(registry);
  }
  if (!self) co_return;
  rebuild();
  message(on ? texts().toolsPageToolEnabled(toolName) : texts().toolsPageToolDisabled(toolName));
}

QCoro::Task<> ToolSettingsPage::setFamilyEnabled(ToolFamily family, bool on) {
  QPointer<ToolSettingsPage> self(this);
  // One call covers the whole family here, while the registry is updated tool by tool. In a family
  // of four with two registered tools, four agent switches and two registry switches change.
  auto agent = AgentToolPrefs::setAllEnabled(family.tools, on);
  co_await std::move(agent);
  for (const QString& name : family.tools) {
    if (!ToolRegistry::instance().getTool(name)) continue;
    auto registry = ToolRegistry::instance().setToolEnabled(name, on);
    co_await std::move(registry);
  }
  // A single rebuild after the last tool, so the page does not flicker through the states in
  // between. The stores are complete even if the page has been closed.
  if (self) rebuild();
}

QCoro::Task<> ToolSettingsPage::removeAlwaysAllowed(QString toolName) {
  QPointer<ToolSettingsPage> self(this);
  auto remove = ToolApprovalPrefs::setAlwaysAllow(toolName, false);
  co_await std::move(remove);
  // The list is read again and not edited locally, so the card shows what is really stored after
  // the removal.
  auto list = ToolApprovalPrefs::alwaysAllowed();
  const QStringList allowed = co_await std::move(list);
  if (!self) co_return;
  _alwaysAllowed = allowed;
  rebuild();
}

// Nothing here waits; the co_return makes it a coroutine, so that it can be detached like the
// other actions. The language permissions are not touched.
QCoro::Task<> ToolSettingsPage::setCodeExecutionEnabled(bool on) {
  prefs().setBool(kCodeKey, on);
  _codeExecutionEnabled = on;
  rebuild();
  co_return;
}

QCoro::Task<> ToolSettingsPage::setLanguageAllowed(QString language, bool allowed) {
  prefs().setBool(kAllowPrefix + language, allowed);
  // The field must follow the stored value, because rebuild reads the permission from the field
  // and not from the preferences.
  _languagePermissions[language] = allowed;
  rebuild();
  co_return;
}

QCoro::Task<> ToolSettingsPage::refreshRuntimes() {
  QPointer<ToolSettingsPage> self(this);
  // Comes before the detection, which could otherwise answer from the cache and miss a runtime
  // installed since.
  RuntimeDetector::clearCache();
  QMap<QString, std::optional<QString>> interpreters;
  for (const auto& row : RuntimeDetector::platformRuntimes()) {
    auto detect = RuntimeDetector::detectRuntime(row.name);
    interpreters.insert(row.name, co_await std::move(detect));
  }
  // As in load, the results stay in a local map until the page is known to exist.
  if (!self) co_return;
  _interpreters = interpreters;
  rebuild();
  const auto found =
      std::count_if(interpreters.begin(), interpreters.end(), [](const auto& p) { return p.has_value(); });
  message(texts().toolsFoundRuntimes(found));
}

QCoro::Task<> ToolSettingsPage::resetPermissions() {
  // The keys are removed and not set to false; load reads a missing key as false, so the effect is
  // the same. The names come from the map that load filled.
  for (const QString& language : _languagePermissions.keys()) prefs().remove(kAllowPrefix + language);
  CodeExecutionCache::clear();
  // The entries are kept with the value false and not erased, so a later reset still knows which
  // keys to remove.
  for (auto it = _languagePermissions.begin(); it != _languagePermissions.end(); ++it) it.value() = false;
  rebuild();
  message(texts().toolsPermissionsReset());
  co_return;
}

// Dialogs

QCoro::Task<> ToolSettingsPage::showEnableToolsDialog() {
  // Returns only once the person has answered. Tools are stored as globally on in the accepted
  // branch alone; cancelling, Escape and closing the window all end in the other one.
  QPointer<ToolSettingsPage> self(this);
  auto* dialog = makeDialog(this, "toolsEnableDialog", texts().toolsEnableQuestion());
  auto* layout = static_cast<QVBoxLayout*>(dialog->layout());
  auto* warning = new QLabel(QStringLiteral("⚠"), dialog);
  warning->setStyleSheet(QStringLiteral("color:#ef6c00;font-size:22px;"));
  // Index 0 puts the warning sign above the heading that makeDialog has already added.
  layout->insertWidget(0, warning);
  layout->addWidget(bold(texts().toolsEnablingWill(), dialog));
  for (const QString& line : {texts().toolsEnableCard(), texts().toolsEnableRealtime(), texts().toolsEnableAsk()})
    layout->addWidget(label(QStringLiteral("• ") + line, dialog));
  auto* note = muted(texts().toolsEnableStream(), dialog);
  QFont italic = note->font();
  italic.setItalic(true);
  note->setFont(italic);
  layout->addWidget(note);
  auto* buttons = buttonRow(dialog);
  auto* cancel = textButton(texts().toolsPageCancel(), dialog, "toolsEnableCancel");
  auto* enable = new QPushButton(texts().commonEnable(), dialog);
  enable->setObjectName(QStringLiteral("toolsEnableConfirm"));
  // Makes Enter confirm the dialog.
  enable->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(enable);
  // Both buttons end in the finished signal awaited below, which carries the result code.
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  connect(enable, &QPushButton::clicked, dialog, &QDialog::accept);
  // Opens the dialog as modal to its window and returns at once, without an event loop of its own.
  // That leaves time to change the delete attribute below before the dialog can be closed.
  dialog->open();
  // Deleted after the wait: a dialog deleted on close would drop the queued resumption.
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  auto signal = &QDialog::finished;  // qCoro keeps a reference to it
  auto closed = qCoro(dialog, signal);
  const int answer = co_await std::move(closed);
  // Stands before the page check, so the dialog is deleted even when the page no longer exists.
  dialog->deleteLater();
  if (!self) co_return;
  if (answer == QDialog::Accepted) {
    prefs().setBool(kGlobalKey, true);
    _globallyEnabled = true;
    rebuild();
    message(texts().toolsEnabled());
  } else {
    rebuild();  // the switch goes back off
  }
}

QCoro::Task<> ToolSettingsPage::showResetDialog() {
  QPointer<ToolSettingsPage> self(this);
  auto* dialog = makeDialog(this, "toolsResetDialog", texts().toolsResetPrefs());
  dialog->layout()->addWidget(label(texts().toolsResetPrefsBody(), dialog));
  auto* buttons = buttonRow(dialog);
  auto* cancel = textButton(texts().toolsPageCancel(), dialog, "toolsResetCancel");
  auto* reset = new QPushButton(texts().commonReset(), dialog);
  reset->setObjectName(QStringLiteral("toolsResetConfirm"));
  buttons->addWidget(cancel);
  buttons->addWidget(reset);
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  connect(reset, &QPushButton::clicked, dialog, &QDialog::accept);
  dialog->open();
  // Deleted after the wait: a dialog deleted on close would drop the queued resumption.
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  auto signal = &QDialog::finished;  // qCoro keeps a reference to it
  auto closed = qCoro(dialog, signal);
  const int answer = co_await std::move(closed);
  dialog->deleteLater();
  // Needs no page check, as only the local answer is read.
  if (answer != QDialog::Accepted) co_return;
  // A confirmed reset is carried out even if the page has been closed meanwhile; only the update
  // of the display below is skipped then.
  auto clear = ToolExecutor::clearAllAlwaysAllow();
  co_await std::move(clear);
  if (!self) co_return;
  _alwaysAllowed.clear();
  rebuild();
  message(texts().toolsPrefsReset(), 4000);
}

void ToolSettingsPage::showToolDetailsDialog(const QString& toolName) {
  const auto family = tool_catalog::familyOf(toolName);
  const auto tool = ToolRegistry::instance().getTool(toolName);
  // The family's emoji comes first, then the tool's own icon, then a wrench for a name that has
  // neither.
  const QString emoji = family ? family->emoji : tool ? tool->iconOrDefault() : QStringLiteral("🔧");
  auto* dialog = makeDialog(this, "toolsDetailsDialog", emoji + u' ' + toolName);
  auto* layout = dialog->layout();
  layout->addWidget(bold(texts().toolsDescription(), dialog));
  layout->addWidget(label(descriptionOf(toolName), dialog, "toolsDetailsDescription"));
  layout->addWidget(bold(texts().toolsProperties(), dialog));
  // A tool without a family is one from outside the catalog, so it gets the same group title as
  // the card for discovered tools.
  layout->addWidget(propertyRow(dialog, texts().toolsPageGroup(),
                                family ? family->title : texts().toolsConnectedServers(), "toolsDetailsGroup"));
  const auto yesNo = [](bool v) { return v ? texts().toolsPageYes() : texts().toolsPageNo(); };
  // These two facts exist only in the registry's record, so a catalog tool that is not registered
  // is shown without them.
  if (tool) {
    layout->addWidget(
        propertyRow(dialog, texts().toolsPageRequiresNetwork(), yesNo(tool->requiresNetwork), "toolsDetailsNetwork"));
    layout->addWidget(propertyRow(dialog, texts().toolsPageRequiresConfirmation(), yesNo(tool->requiresConfirmation),
                                  "toolsDetailsConfirmation"));
  }
  // Speaks of the tool's own switches only. The global switch is not considered, but rows that
  // open this dialog are disabled while it is off.
  layout->addWidget(
      propertyRow(dialog, texts().toolsPageStatus(),
                  isEffectivelyEnabled(toolName) ? texts().toolsPageStatusEnabled() : texts().toolsPageStatusDisabled(),
                  "toolsDetailsStatus"));
  auto* close = new QPushButton(texts().toolsPageClose(), dialog);
  close->setObjectName(QStringLiteral("toolsDialogClose"));
  buttonRow(dialog)->addWidget(close);
  connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  dialog->open();
}

void ToolSettingsPage::showStatisticsDialog() {
  // A snapshot: calls that run while the dialog is open do not change it. Both keys read below
  // must be present, because a const JSON object cannot supply missing ones.
  const auto stats = ToolExecutor::getStatistics();
  auto* dialog = makeDialog(this, "toolsStatsDialog", texts().toolsStats());
  auto* layout = dialog->layout();
  layout->addWidget(
      bold(texts().toolsTotalExecutions(stats["total_executions"].get<qint64>()), dialog, "toolsStatsTotal"));
  const auto& byTool = stats["executions_by_tool"];
  if (byTool.empty()) {
    layout->addWidget(label(texts().toolsNoneExecuted(), dialog, "toolsStatsNone"));
  } else {
    layout->addWidget(bold(texts().toolsByTool(), dialog));
    for (auto it = byTool.begin(); it != byTool.end(); ++it) {
      const QString name = QString::fromStdString(it.key());
      // A tool may have been removed since it ran. Its count is still listed, with the wrench in
      // place of its icon.
      const auto tool = ToolRegistry::instance().getTool(name);
      layout->addWidget(propertyRow(dialog, (tool ? tool->iconOrDefault() : QStringLiteral("🔧")) + u' ' + name,
                                    QString::number(it.value().get<qint64>())));
    }
  }
  auto* close = new QPushButton(texts().toolsPageClose(), dialog);
  close->setObjectName(QStringLiteral("toolsDialogClose"));
  buttonRow(dialog)->addWidget(close);
  connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  dialog->open();
}

QCoro::Task<> ToolSettingsPage::showMem0ConfigDialog() {
  QPointer<ToolSettingsPage> self(this);
  auto read = Mem0Config::getApiKey();
  // The key is read before the dialog is made, since the preview and the remove button depend on
  // it.
  const std::optional<QString> stored = co_await std::move(read);
  if (!self) co_return;
  // An empty stored string counts as no key.
  const bool hasKey = stored && !stored->isEmpty();

  // Shared through a pointer because the lambdas below capture by copy: each copy then sees the
  // same values, and the state lives as long as the last of them.
  struct State {
    bool obscured = true;
    bool testing = false;
    // Unset while there is no result, that is before a test, during one and after an edit; then
    // true or false for the last test.
    std::optional<bool> outcome;
    QString status;
    // True while the field holds a typed key and not the preview of the stored one.
    bool newKey = false;
  };
  auto state = std::make_shared<State>();
  auto* dialog = makeDialog(this, "toolsMem0Dialog", QStringLiteral("🧠 ") + texts().toolsMem0Config());
  auto* layout = static_cast<QVBoxLayout*>(dialog->layout());
  layout->addWidget(label(texts().toolsMem0ConfigBody(), dialog));
  layout->addWidget(new QLabel(texts().toolsApiKey(), dialog));
  auto* keyRow = new QHBoxLayout();
  auto* field = new QLineEdit(dialog);
  field->setObjectName(QStringLiteral("toolsMem0KeyField"));
  field->setPlaceholderText(texts().toolsMem0KeyHint());
  field->setEchoMode(QLineEdit::Password);
  // The field gets a preview and not the key itself: "abcdefgh" shows as eight bullets and "efgh".
  // The leading bullets also serve as the mark by which the handlers below recognise a preview.
  if (hasKey) field->setText(QStringLiteral("••••••••") + (stored->size() < 4 ? *stored : stored->right(4)));
  auto* eye = new QToolButton(dialog);
  eye->setObjectName(QStringLiteral("toolsMem0Eye"));
  eye->setText(QStringLiteral("👁"));
  keyRow->addWidget(field, 1);
  keyRow->addWidget(eye);
  layout->addLayout(keyRow);
  auto* test = new QPushButton(texts().toolsPageTestConnection(), dialog);
  test->setObjectName(QStringLiteral("toolsMem0Test"));
  layout->addWidget(test);
  auto* status = label(QString(), dialog, "toolsMem0Status");
  layout->addWidget(status);
  layout->addWidget(muted(texts().toolsMem0GetKeyDashboard(), dialog));
  auto* info = settingsCard(dialog, QStringLiteral("toolsMem0Info"));
  info->layout()->addWidget(bold(texts().toolsWhatIsMem0(), info));
  info->layout()->addWidget(label(texts().toolsMem0Explain(), info));
  layout->addWidget(info);
  auto* buttons = buttonRow(dialog);
  // Must have its final value before refresh is defined, because that lambda copies the pointer.
  // It stays null without a stored key.
  QPushButton* remove = nullptr;
  if (hasKey) {
    remove = textButton(texts().toolsRemoveKey(), dialog, "toolsMem0Remove");
    remove->setStyleSheet(QStringLiteral("color:#c62828;"));
    // Index 0 lies before the row's stretch, so this button stands apart from Cancel and Save.
    buttons->insertWidget(0, remove);
  }
  auto* cancel = textButton(texts().toolsPageCancel(), dialog, "toolsMem0Cancel");
  auto* save = new QPushButton(texts().toolsPageSave(), dialog);
  save->setObjectName(QStringLiteral("toolsMem0Save"));
  buttons->addWidget(cancel);
  buttons->addWidget(save);

  // One place decides what is usable and shown, from the dialog's state.
  auto refresh = [=]() {
    field->setEchoMode(state->obscured ? QLineEdit::Password : QLineEdit::Normal);
    field->setEnabled(!state->testing);
    eye->setEnabled(!state->testing);
    test->setText(state->testing ? texts().toolsPageTesting() : texts().toolsPageTestConnection());
    // Only a typed key can be tested, since the preview does not contain the real one.
    test->setEnabled(!state->testing && state->newKey);
    status->setVisible(!state->status.isEmpty());
    const QString look = !state->outcome   ? QStringLiteral("⏳ ")
                         : *state->outcome ? QStringLiteral("✅ ")
                                           : QStringLiteral("⚠ ");
    status->setText(look + state->status);
    status->setStyleSheet(
        !state->outcome   ? QStringLiteral("QLabel{background:#eeeeee;color:#424242;padding:8px;border-radius:6px;}")
        : *state->outcome ? QStringLiteral("QLabel{background:#e8f5e9;color:#1b5e20;padding:8px;border-radius:6px;}")
                          : QStringLiteral("QLabel{background:#ffebee;color:#b71c1c;padding:8px;border-radius:6px;}"));
    if (remove) remove->setEnabled(!state->testing);
    cancel->setEnabled(!state->testing);
    // Saving needs a successful test of the text as it stands. Typing a key enables the test, a
    // good result enables Save, and one more keystroke clears the result and disables Save again.
    save->setEnabled(!state->testing && state->outcome.value_or(false));
  };
  const auto edited = [=]() {
    // Four bullets are enough to recognise a preview, so text typed after the bullets still does
    // not count as a new key.
    state->newKey = !field->text().isEmpty() && !field->text().startsWith(QStringLiteral("••••"));
    // The last result belongs to the old text, so it is dropped with each edit.
    state->outcome.reset();
    state->status.clear();
    refresh();
  };
  // textEdited fires for the person's typing only, not for setText or clear. Hence filling in the
  // preview sets nothing off, and the focus handler below has to call edited itself.
  connect(field, &QLineEdit::textEdited, dialog, edited);
  // Focusing the preview of a stored key clears it for a new one.
  connect(qApp, &QApplication::focusChanged, dialog, [=](QWidget*, QWidget* now) {
    // The application sends this signal for every focus change, so the field is compared first.
    // The dialog is the connection's context, which ends it together with the dialog.
    if (now == field && field->text().startsWith(QStringLiteral("••••"))) {
      field->clear();
      edited();
    }
  });
  connect(eye, &QToolButton::clicked, dialog, [=] {
    state->obscured = !state->obscured;
    refresh();
  });
  // Lets the coroutines below notice that the dialog was deleted during a wait.
  QPointer<QDialog> guard(dialog);
  connect(test, &QPushButton::clicked, dialog, [=] {
    state->testing = true;
    state->outcome.reset();
    state->status = texts().toolsPageTestingConnection();
    refresh();
    // The lambda captures nothing and takes all it needs by value. Parameters are copied into the
    // coroutine's frame, whereas captures would be lost with the lambda itself, which ends when
    // this handler returns.
    auto run = [](QPointer<QDialog> guard, std::shared_ptr<State> state, QString key,
                  std::function<void()> refresh) -> QCoro::Task<> {
      auto check = Mem0Client::testConnection(key);
      const Mem0ConnectionCheck result = co_await std::move(check);
      // The dialog can still be closed by its window during the test. refresh works on the
      // dialog's widgets, so it must not run after that.
      if (!guard) co_return;
      state->testing = false;
      state->outcome = result.success;
      state->status = result.message;
      refresh();
    };
    // Trimmed here and on saving alike, so the key that is stored is the one that was tested.
    platform::detach(run(guard, state, field->text().trimmed(), refresh), "mem0 key check");
  });
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  if (remove) {
    connect(remove, &QPushButton::clicked, dialog, [=] {
      auto run = [](QPointer<ToolSettingsPage> self, QPointer<QDialog> guard) -> QCoro::Task<> {
        auto clear = Mem0Config::clearApiKey();
        co_await std::move(clear);
        // The key is already gone at this point, so the dialog closes whether or not the page
        // still exists. The switches of the memory tools are left as they stand.
        if (guard) guard->reject();
        if (!self) co_return;
        self->_mem0Configured = false;
        self->rebuild();
        self->message(texts().toolsMem0KeyRemoved());
      };
      platform::detach(run(self, guard), "mem0 key removal");
    });
  }
  connect(save, &QPushButton::clicked, dialog, [=] {
    auto run = [](QPointer<ToolSettingsPage> self, QPointer<QDialog> guard, QString key) -> QCoro::Task<> {
      // An empty field or an untouched preview closes the dialog without storing, so the bullets
      // do not replace the real key.
      if (key.isEmpty() || key.startsWith(QStringLiteral("••••"))) {
        if (guard) guard->accept();
        co_return;
      }
      // Set only by asking the service's configuration again after storing, so a key that did not
      // arrive counts as a failure just like an exception does.
      bool configured = false;
      try {
        auto store = Mem0Config::setApiKey(key);
        co_await std::move(store);
        auto check = Mem0Config::isConfigured();
        configured = co_await std::move(check);
      } catch (const std::exception&) {
        configured = false;
      }
      // Closes after a failure too; the message on the page then tells the outcome.
      if (guard) guard->accept();
      // Counterpart to initializeTools, which leaves these tools off on a first run without a key.
      // It runs even when the page is gone, and before the rebuild, so that the new switches are
      // visible at once.
      if (configured) {
        for (const QString& name : kMemoryTools) {
          auto on = ToolRegistry::instance().setToolEnabled(name, true);
          co_await std::move(on);
        }
      }
      if (!self) co_return;
      self->_mem0Configured = configured;
      self->rebuild();
      self->message(configured ? texts().toolsPageKeySaved() : texts().toolsPageKeySaveFailed());
    };
    platform::detach(run(self, guard, field->text().trimmed()), "mem0 key save");
  });
  // Brings the widgets in line with the initial state: no status line, and both Test and Save
  // disabled until a key is typed.
  refresh();
  // The field's focus clears a stored key's preview: it gets the focus only when asked for.
  if (hasKey) cancel->setFocus();
  // Returns at once and the coroutine ends here. From now on the connected handlers do the work,
  // and the state they share goes away with them.
  dialog->open();
}

}  // namespace corvelle::app
