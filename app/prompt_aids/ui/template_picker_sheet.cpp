/*
 * Builds the composer's two-tab template picker and runs it as a coroutine that ends with a filled
 * text or a visit to the templates screen. Each tab loads the library for itself and draws its
 * entries; a click works out values for the template's variables and passes them to apply(), which
 * fills the text at once or first asks through TemplateVariablesDialog. The sheet reports a choice
 * only through the callbacks in its inputs. showTemplatePicker() points these at the dialog that
 * holds the sheet, so a choice closes it and comes back as the awaited result.
 */
#include "prompt_aids/ui/template_picker_sheet.h"

#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "prompt_aids/ui/screen_templates.h"
#include "prompt_aids/ui/template_variables_dialog.h"
#include "widgets/chip_flow_layout.h"
#include "widgets/desktop_surfaces.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// Plain text keeps names from the library literal; with automatic format detection a QLabel could
// render markup in them.
QLabel* heading(const QString& text, QWidget* parent, int size = 12) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(QStringLiteral("font-weight:bold;font-size:%1pt;").arg(size));
  return l;
}

// The callback arrives by reference but is copied into the click handler, which outlives this
// call. The check in the handler covers an empty std::function, which would throw when called.
QWidget* headerRow(const QString& title, QWidget* parent, const std::function<void()>& viewAll) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(heading(title, row, 13), 1);
  auto* all = new QPushButton(AppLocalizations::current().templatesViewAll(), row);
  all->setObjectName(QStringLiteral("viewAll"));
  all->setFlat(true);
  all->setCursor(Qt::PointingHandCursor);
  QObject::connect(all, &QPushButton::clicked, row, [viewAll]() {
    if (viewAll) viewAll();
  });
  h->addWidget(all);
  return row;
}

// Returns the scroll area and hands out its content widget and that widget's layout through the
// two reference parameters, overwriting what they held. Callers add their widgets to the layout
// with the body as parent.
QScrollArea* scrollPage(QWidget* parent, QWidget*& body, QVBoxLayout*& layout) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  body = new QWidget(scroll);
  layout = new QVBoxLayout(body);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);
  // The layout has to be on the body before this call, or the scroll area would not show the
  // content. The scroll area also takes ownership of the body.
  scroll->setWidget(body);
  return scroll;
}

// Centres up to three labels between two stretches. An empty string gets no label, which is how
// the prompt tab shows just an icon and a title.
QWidget* emptyState(QWidget* parent, const QString& icon, const QString& title, const QString& line) {
  auto* box = new QWidget(parent);
  auto* v = new QVBoxLayout(box);
  v->addStretch();
  for (const QString& text : {icon, title, line}) {
    if (text.isEmpty()) continue;
    auto* l = new QLabel(text, box);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    if (text == icon) l->setStyleSheet(QStringLiteral("font-size:28pt;"));
    if (text == title) l->setStyleSheet(QStringLiteral("font-weight:600;font-size:12pt;"));
    v->addWidget(l);
  }
  v->addStretch();
  return box;
}

}  // namespace

// Matching ignores case: "Business" is lowered to "business" and finds its glyph. An empty or
// unlisted category falls through to the page glyph, so callers need no check of their own.
QString templateCategoryIcon(const QString& category) {
  const QString c = category.toLower();
  if (c == QLatin1String("development")) return QStringLiteral("</>");
  if (c == QLatin1String("productivity")) return QStringLiteral("✔");
  if (c == QLatin1String("content")) return QStringLiteral("✎");
  if (c == QLatin1String("communication")) return QStringLiteral("💬");
  if (c == QLatin1String("learning")) return QStringLiteral("🎓");
  if (c == QLatin1String("analysis")) return QStringLiteral("📊");
  if (c == QLatin1String("creativity")) return QStringLiteral("💡");
  if (c == QLatin1String("language")) return QStringLiteral("文");
  if (c == QLatin1String("business")) return QStringLiteral("💼");
  return QStringLiteral("📄");
}

TemplatesBottomSheet::TemplatesBottomSheet(TemplatePickerInputs inputs, QWidget* parent)
    : QWidget(parent), _in(std::move(inputs)) {
  setObjectName(QStringLiteral("templatesBottomSheet"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 8, 0, 0);
  // Without preferences there is no library to read. The sheet then holds this label alone and
  // _tabs stays null, which makes a later reload() return at once.
  if (!_in.prefs) {
    auto* none = new QLabel(AppLocalizations::current().templatesNoTemplatesAvailable(), this);
    none->setObjectName(QStringLiteral("noTemplatesAvailable"));
    none->setAlignment(Qt::AlignCenter);
    none->setFixedHeight(200);
    v->addWidget(none);
    return;
  }
  auto* handle = new QWidget(this);
  handle->setFixedSize(40, 4);
  handle->setAttribute(Qt::WA_StyledBackground, true);
  handle->setStyleSheet(QStringLiteral("background:palette(mid);border-radius:2px;"));
  v->addWidget(handle, 0, Qt::AlignHCenter);
  _tabs = new QTabWidget(this);
  _tabs->setObjectName(QStringLiteral("templateTabs"));
  _tabs->setDocumentMode(true);
  v->addWidget(_tabs, 1);
  reload();
}

void TemplatesBottomSheet::reload() {
  if (!_tabs) return;
  // Taken before the pages go, so the user's tab survives a rebuild. On the first call from the
  // constructor there are no tabs, the index is -1 and the restore at the end is skipped.
  const int current = _tabs->currentIndex();
  while (_tabs->count() > 0) {
    QWidget* page = _tabs->widget(0);
    // removeTab() takes the page off the tab widget without deleting it. Deletion waits for the
    // event loop, so a signal handler of a widget on that page can still finish.
    _tabs->removeTab(0);
    page->setParent(nullptr);
    page->deleteLater();
  }
  const auto& l = AppLocalizations::current();
  _tabs->addTab(buildQuickTab(), l.templatesQuickTemplates());
  _tabs->addTab(buildPromptTab(), l.templatesTitle());
  if (current >= 0) _tabs->setCurrentIndex(current);
}

// Draws all three sections from one load of the library. The lists are not compared with each
// other here, and a section without templates gets no heading.
QWidget* TemplatesBottomSheet::buildQuickTab() {
  const auto& l = AppLocalizations::current();
  const auto all = TemplateManager::loadTemplates(_in.prefs);
  QWidget* body = nullptr;
  QVBoxLayout* v = nullptr;
  // The page starts without a parent; addTab() in reload() gives it one.
  auto* page = scrollPage(nullptr, body, v);
  page->setObjectName(QStringLiteral("quickTemplatesTab"));
  v->addWidget(headerRow(l.templatesQuickTemplates(), body, _in.onViewAll));

  const QList<std::pair<QString, QList<PromptTemplate>>> sections{
      {QStringLiteral("★ ") + l.templatesFavorites(), TemplateManager::getFavorites(all)},
      {QStringLiteral("🕐 ") + l.templatesRecentlyUsed(), TemplateManager::getRecent(all)},
      {QStringLiteral("💡 ") + l.templatesSuggested(), TemplateManager::getSuggested(all)}};
  bool any = false;
  for (const auto& [title, list] : sections) {
    if (list.isEmpty()) continue;
    any = true;
    v->addWidget(heading(title, body, 11));
    auto* chips = new QWidget(body);
    auto* flow = new ChipFlowLayout(chips, 8);
    for (const auto& tpl : list) {
      // Computed anew for every chip: the attachment alone, no clipboard.
      const TemplateValues values = TemplateAutoFillManager::autoFillVariables(_in.firstAttachment, tpl.variables);
      // Full means as many values as variables: 3 of 3 is full, 2 of 3 is not. A template without
      // variables is not full either, so it keeps its category icon instead of the sparkle.
      const bool full = !tpl.variables.isEmpty() && values.size() == tpl.variables.size();
      const int unfilled = TemplateAutoFillManager::getUnfilledCount(tpl, values);
      auto* chip = new QToolButton(chips);
      chip->setObjectName(QStringLiteral("quickChip_") + tpl.id);
      chip->setCursor(Qt::PointingHandCursor);
      chip->setToolButtonStyle(Qt::ToolButtonTextOnly);
      QString text =
          (full ? QStringLiteral("✨ ") : templateCategoryIcon(tpl.category) + QStringLiteral(" ")) + tpl.name;
      if (unfilled > 0) text += QStringLiteral("  ⦁%1").arg(unfilled);
      chip->setText(text);
      chip->setProperty("autoFilled", full);
      chip->setProperty("unfilled", unfilled);
      chip->setStyleSheet(
          full ? QStringLiteral("QToolButton{border:1px solid palette(highlight);color:palette(highlight);"
                                "border-radius:14px;padding:4px 10px;}")
               : QStringLiteral("QToolButton{border:1px solid palette(mid);border-radius:14px;"
                                "padding:4px 10px;}"));
      flow->addWidget(chip);
      QPointer<TemplatesBottomSheet> self(this);
      // The template is copied into the handler because the lists it comes from end with this
      // function. Values are worked out again at each click, so a chip that shows unfilled
      // variables may still apply without a form once the clipboard is counted in.
      connect(chip, &QToolButton::clicked, this, [self, tpl]() {
        if (!self) return;
        // A chip also draws on the clipboard.
        const auto clip = TemplateAutoFillManager::getClipboardContent();
        self->apply(tpl, TemplateAutoFillManager::autoFillVariables(self->_in.firstAttachment, tpl.variables, clip));
      });
    }
    v->addWidget(chips);
  }
  // The empty state takes the spare height itself; otherwise the stretch takes it and keeps the
  // sections at the top.
  if (!any)
    v->addWidget(emptyState(body, QStringLiteral("✨"), l.templatesNoTemplatesYet(), l.templatesViewAllHint()), 1);
  else
    v->addStretch();
  return page;
}

QWidget* TemplatesBottomSheet::buildPromptTab() {
  const auto& l = AppLocalizations::current();
  const auto all = TemplateManager::loadTemplates(_in.prefs);
  QWidget* body = nullptr;
  QVBoxLayout* v = nullptr;
  auto* page = scrollPage(nullptr, body, v);
  page->setObjectName(QStringLiteral("promptTemplatesTab"));
  // The empty page has no header row, so the browse button offers the way to the full list
  // instead.
  if (all.isEmpty()) {
    v->addWidget(emptyState(body, QStringLiteral("📝"), l.templatesNoPromptTemplates(), QString()), 1);
    auto* browse = new QPushButton(l.templatesBrowseTemplates(), body);
    browse->setObjectName(QStringLiteral("browseTemplates"));
    connect(browse, &QPushButton::clicked, this, [this]() {
      if (_in.onViewAll) _in.onViewAll();
    });
    v->addWidget(browse, 0, Qt::AlignHCenter);
    return page;
  }
  v->addWidget(headerRow(l.templatesTitle(), body, _in.onViewAll));
  // QHash has no dependable order, so this list keeps the groups in the sequence in which their
  // first template appears. Categories A, B, A give group A with two templates, then group B with
  // one.
  QStringList order;
  QHash<QString, QList<PromptTemplate>> groups;
  for (const auto& t : all) {
    // The leading control character keeps templates without a category apart from a category that
    // is really called "other". The heading code compares with the same key to show the localised
    // word, so both literals must match.
    const QString group = t.category.isEmpty() ? QStringLiteral("\x01other") : t.category;
    if (!groups.contains(group)) order << group;
    groups[group] << t;
  }
  for (const auto& group : order) {
    auto* title = heading(group == QLatin1String("\x01other") ? l.templatesOther() : group, body, 10);
    title->setObjectName(QStringLiteral("categoryHeading"));
    v->addWidget(title);
    for (const auto& tpl : groups[group]) {
      auto* row = new QPushButton(body);
      row->setObjectName(QStringLiteral("templateRow_") + tpl.id);
      row->setCursor(Qt::PointingHandCursor);
      row->setFlat(true);
      row->setStyleSheet(
          QStringLiteral("QPushButton{text-align:left;padding:4px;border-radius:6px;}"
                         "QPushButton:hover{background:palette(button);}"));
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(6, 4, 6, 4);
      auto* icon = new QLabel(templateCategoryIcon(tpl.category), row);
      icon->setTextFormat(Qt::PlainText);
      icon->setFixedWidth(28);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(0);
      auto* name = new QLabel(tpl.name, row);
      name->setTextFormat(Qt::PlainText);
      name->setStyleSheet(QStringLiteral("font-weight:600;"));
      auto* description = new QLabel(row);
      description->setTextFormat(Qt::PlainText);
      description->setStyleSheet(QStringLiteral("font-size:9pt;"));
      // Cut to 420 pixels with an ellipsis, since a long description would otherwise widen the
      // label and with it the page.
      description->setText(description->fontMetrics().elidedText(tpl.description, Qt::ElideRight, 420));
      texts->addWidget(name);
      texts->addWidget(description);
      // Mouse events pass through the labels, so the button itself gets press and hover wherever
      // the pointer is on the row.
      for (auto* w : {static_cast<QWidget*>(icon), static_cast<QWidget*>(name), static_cast<QWidget*>(description)})
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
      h->addWidget(icon);
      h->addLayout(texts, 1);
      // A push button takes its size hint from its own text, empty here, and not from the layout
      // inside it. The minimum height makes room for the two lines.
      row->setMinimumHeight(48);
      QPointer<TemplatesBottomSheet> self(this);
      connect(row, &QPushButton::clicked, this, [self, tpl]() {
        if (!self) return;
        // A row uses the attachment alone, also at the click, so the same template may open its
        // form from here and yet apply at once from a chip.
        self->apply(tpl, TemplateAutoFillManager::autoFillVariables(self->_in.firstAttachment, tpl.variables));
      });
      v->addWidget(row);
    }
  }
  v->addStretch();
  return page;
}

// Both tabs end here. A template without variables, or one whose values allow a one-click use, is
// filled directly; any other goes through the form. Usage is recorded by applyTemplate(), so a
// cancelled form leaves no trace.
void TemplatesBottomSheet::apply(const PromptTemplate& tpl, const TemplateValues& values) {
  if (!tpl.variables.isEmpty() && !TemplateAutoFillManager::canOneClickApply(tpl, values)) {
    TemplateVariablesDialog::Options options;
    options.hasAttachment = _in.hasAttachments;
    auto* dialog = new TemplateVariablesDialog(tpl, values, options, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<TemplatesBottomSheet> self(this);
    // open() returns at once, so the result arrives through this signal. Delete-on-close defers
    // the deletion to the event loop, which is why the dialog's fields can still be read here.
    connect(dialog, &QDialog::accepted, this, [self, dialog]() {
      if (!self) return;
      const QString text = applyTemplate(dialog->promptTemplate(), dialog->values(), self->_in.analyticsReady);
      if (self->_in.onTemplateChosen) self->_in.onTemplateChosen(text);
    });
    dialog->open();
    return;
  }
  const QString text = applyTemplate(tpl, values, _in.analyticsReady);
  if (_in.onTemplateChosen) _in.onTemplateChosen(text);
}

// The flow is taken by value because it must live in the coroutine across the waits. The context
// may be destroyed meanwhile, so it is held in a QPointer and tested again before the second
// screen opens.
QCoro::Task<> showTemplatePicker(QWidget* context, TemplatePickerFlow flow) {
  if (!context) co_return;
  QPointer<QWidget> ctx(context);
  TemplatePickerInputs inputs = flow.picker;
  SurfaceBuilder builder = [inputs](QDialog* surface) -> QWidget* {
    // The captured inputs are const inside the lambda, so the callbacks are replaced in a copy.
    // Each one closes the surface with a map whose key, "text" or "viewAll", tells the code after
    // the wait what happened.
    TemplatePickerInputs in = inputs;
    QPointer<QDialog> s(surface);
    in.onTemplateChosen = [s](const QString& text) {
      if (s) closeSurface(s, QVariantMap{{QStringLiteral("text"), text}});
    };
    in.onViewAll = [s]() {
      if (s) closeSurface(s, QVariantMap{{QStringLiteral("viewAll"), true}});
    };
    auto* sheet = new TemplatesBottomSheet(std::move(in));
    sheet->setMinimumSize(420, 420);
    return sheet;
  };
  const QVariant result = co_await showDesktopSheetOrDialog(context, builder, SheetOptions{QString(), 20});
  const QVariantMap map = result.toMap();
  // Tests for the key rather than the value, so a template that fills to an empty text still
  // counts as chosen.
  if (map.contains(QStringLiteral("text"))) {
    if (flow.onChosen) flow.onChosen(map.value(QStringLiteral("text")).toString());
    co_return;
  }
  // A picker dismissed without a choice gives a map without "viewAll", whose default reads as
  // false, and the flow ends here.
  if (!map.value(QStringLiteral("viewAll")).toBool() || !ctx) co_return;
  co_await openTemplatesScreen(ctx, flow.onChosen);
  // Runs after the templates screen has gone, whether or not a template was chosen there, and not
  // when the picker alone was shown.
  if (flow.onScreenClosed) flow.onScreenClosed();
}

}  // namespace corvelle::app
