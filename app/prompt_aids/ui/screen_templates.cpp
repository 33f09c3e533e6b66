/*
 * Lists prompt templates with search and category chips, and opens dialogs to fill, create or
 * delete them. The screen keeps one loaded list; a reload reads it again from storage, while a
 * rebuild only redraws chips and cards from that list, the category and the search text. Changes
 * to stored templates therefore go through a reload, and changes to the filter or a favourite
 * through a rebuild. Accepting the fill dialog turns template and values into text, which goes to
 * the callback before the screen is closed. Dialogs open without blocking, so their results are
 * handled in slots that check that the screen still exists.
 */
#include "prompt_aids/ui/screen_templates.h"

#include "chat_session/session_state.h"
#include "l10n/gen/app_localizations.h"
#include "platform/preferences.h"
#include "prompt_aids/ui/template_picker_sheet.h"
#include "prompt_aids/ui/template_variables_dialog.h"
#include "telemetry/crash_breadcrumbs.h"
#include "widgets/chip_flow_layout.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

using platform::Preferences;

// Null while preferences are closed; the callers pass it on to the template manager as it is.
Preferences* appPrefs() { return Preferences::isOpen() ? &Preferences::instance() : nullptr; }

QLabel* centred(const QString& text, QWidget* parent, const char* name) {
  auto* l = new QLabel(text, parent);
  // Some of these texts contain what the user typed into the search field, so markup must not be
  // interpreted.
  l->setTextFormat(Qt::PlainText);
  l->setObjectName(QLatin1String(name));
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  return l;
}

// Out of the tree at once (a chip may be the sender of the click that rebuilds), deleted later.
void dropLater(QWidget* w) {
  // Layout items for stretches and spacings have no widget, so null is normal here.
  if (!w) return;
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

QLabel* tag(const QString& text, QWidget* parent, bool mono = false) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(QStringLiteral("background:palette(button);border-radius:6px;padding:1px 6px;font-size:9pt;%1")
                       .arg(mono ? QStringLiteral("font-family:monospace;") : QString()));
  return l;
}

// A card that sizes to its contents and opens on a click outside its own buttons.
class Card : public QFrame {
 public:
  using QFrame::QFrame;
  std::function<void()> onClick;

 protected:
  // The release has to fall inside the card, so dragging off it before letting go cancels the
  // click. The star and delete buttons take their own mouse events, so pressing them doesn't open
  // the card.
  void mouseReleaseEvent(QMouseEvent* event) override {
    QFrame::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) onClick();
  }
};

QPlainTextEdit* textArea(QWidget* parent, const char* name, int lines) {
  auto* e = new QPlainTextEdit(parent);
  e->setObjectName(QLatin1String(name));
  // Tab moves on to the next field of the dialog instead of being typed into the text.
  e->setTabChangesFocus(true);
  // The height follows the font: two lines with a spacing of 18 give 2 * 18 + 14 = 50 pixels.
  e->setFixedHeight(lines * QFontMetrics(e->font()).lineSpacing() + 14);
  return e;
}

}  // namespace

// Builds the fixed parts once: search row, chip row, list and create button. Later changes only
// replace the contents of the chip row and the list. The starting category "All" is an internal
// key that is compared as is; only its chip label is translated.
ScreenTemplates::ScreenTemplates(std::function<void(const QString&)> onTemplateSelected,
                                 std::optional<TemplateAttachment> attachment, QWidget* parent)
    : QWidget(parent),
      _onSelected(std::move(onTemplateSelected)),
      _attachment(std::move(attachment)),
      _category(QStringLiteral("All")) {
  const auto& l = AppLocalizations::current();
  setObjectName(QStringLiteral("screenTemplates"));
  trackScreenForCrashes(QStringLiteral("Templates"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(16, 12, 16, 0);
  v->setSpacing(8);
  auto* title = new QLabel(l.templatesTitle(), this);
  title->setObjectName(QStringLiteral("templatesTitle"));
  title->setStyleSheet(QStringLiteral("font-size:16pt;font-weight:bold;"));
  v->addWidget(title);

  auto* searchRow = new QHBoxLayout;
  _searchField = new QLineEdit(this);
  _searchField->setObjectName(QStringLiteral("templateSearch"));
  _searchField->setPlaceholderText(l.templatesSearchHint());
  _clearSearch = new QToolButton(this);
  _clearSearch->setObjectName(QStringLiteral("clearSearch"));
  _clearSearch->setText(QStringLiteral("✕"));
  _clearSearch->setToolTip(l.usageClear());
  _clearSearch->setAccessibleName(l.usageClear());
  _clearSearch->setAutoRaise(true);
  _clearSearch->setVisible(false);
  searchRow->addWidget(new QLabel(QStringLiteral("🔍"), this));
  searchRow->addWidget(_searchField, 1);
  searchRow->addWidget(_clearSearch);
  v->addLayout(searchRow);
  // The search text is stored before the rebuild, which filters by it. The clear button only
  // empties the field and so comes through here too, which keeps text, button and list in step.
  connect(_searchField, &QLineEdit::textChanged, this, [this](const QString& text) {
    _search = text;
    _clearSearch->setVisible(!text.isEmpty());
    rebuild();
  });
  connect(_clearSearch, &QToolButton::clicked, this, [this]() { _searchField->clear(); });

  auto* chipScroll = new QScrollArea(this);
  // With a resizable widget the chips fill the row when they fit and scroll sideways when they
  // don't; the fixed height leaves room for that scroll bar.
  chipScroll->setFrameShape(QFrame::NoFrame);
  chipScroll->setWidgetResizable(true);
  chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chipScroll->setFixedHeight(58);
  _chips = new QWidget(chipScroll);
  _chips->setObjectName(QStringLiteral("categoryChips"));
  _chipRow = new QHBoxLayout(_chips);
  _chipRow->setContentsMargins(0, 4, 0, 4);
  chipScroll->setWidget(_chips);
  v->addWidget(chipScroll);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  v->addWidget(divider);

  auto* listScroll = new QScrollArea(this);
  listScroll->setFrameShape(QFrame::NoFrame);
  listScroll->setWidgetResizable(true);
  _list = new QWidget(listScroll);
  _list->setObjectName(QStringLiteral("templateList"));
  _listLayout = new QVBoxLayout(_list);
  // The bottom margin of 80 lets the last card be scrolled clear of the create button, which
  // floats over the list.
  _listLayout->setContentsMargins(0, 0, 0, 80);
  listScroll->setWidget(_list);
  v->addWidget(listScroll, 1);

  // Belongs to no layout; resizeEvent places it.
  _create = new QPushButton(QStringLiteral("+  ") + l.templatesCreateTemplate(), this);
  _create->setObjectName(QStringLiteral("createTemplate"));
  _create->setCursor(Qt::PointingHandCursor);
  _create->setStyleSheet(
      QStringLiteral("QPushButton{background:palette(highlight);color:palette(highlighted-text);"
                     "border-radius:16px;padding:10px 18px;font-weight:600;}"));
  _create->adjustSize();
  connect(_create, &QPushButton::clicked, this, [this]() { openCreateDialog(); });

  // Has to come last, since it fills the chip row and the list made above.
  reload();
}

// Keeps the create button 20 pixels from the bottom and the trailing edge. In a screen 800 wide, a
// button of 180 goes to x = 600; in a right-to-left layout it goes to x = 20.
void ScreenTemplates::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _create->adjustSize();
  const int x = layoutDirection() == Qt::RightToLeft ? 20 : width() - _create->width() - 20;
  _create->move(x, height() - _create->height() - 20);
  // The button overlaps the list's scroll area, its sibling, and has to stay above it to be seen
  // and clicked.
  _create->raise();
}

// Use this after templates were saved or deleted; a rebuild alone would still show the old list.
void ScreenTemplates::reload() {
  _templates = TemplateManager::loadTemplates(appPrefs());
  // Cleared before the rebuild, which otherwise stops after the chips and leaves the list blank.
  _loading = false;
  rebuild();
}

// The category narrows first and the search works on what is left, so a search within a category
// never brings in templates from another one.
QList<PromptTemplate> ScreenTemplates::filteredTemplates() const {
  QList<PromptTemplate> shown;
  if (_category == QLatin1String("All")) {
    shown = _templates;
  } else {
    for (const auto& t : _templates)
      if (t.category == _category) shown << t;
  }
  return _search.isEmpty() ? shown : TemplateManager::searchTemplates(shown, _search);
}

void ScreenTemplates::rebuildChips() {
  // takeAt gives up ownership of the item, so it is deleted here; the widget is not owned by the
  // item and goes separately.
  while (QLayoutItem* item = _chipRow->takeAt(0)) {
    dropLater(item->widget());
    delete item;
  }
  QStringList categories{QStringLiteral("All")};
  // Taken from all loaded templates rather than the filtered ones, so the chips don't vanish while
  // the user searches.
  categories << TemplateManager::getCategories(_templates);
  for (const auto& c : categories) {
    auto* chip = new QToolButton(_chips);
    chip->setObjectName(QStringLiteral("categoryChip"));
    chip->setProperty("category", c);
    chip->setText(c == QLatin1String("All") ? AppLocalizations::current().templatesAll() : c);
    chip->setCheckable(true);
    chip->setChecked(c == _category);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setStyleSheet(
        QStringLiteral("QToolButton{border:1px solid palette(mid);border-radius:12px;padding:3px 10px;}"
                       "QToolButton:checked{background:palette(highlight);"
                       "color:palette(highlighted-text);border-color:palette(highlight);}"));
    // The click rebuilds the row that holds the clicked chip. This works because old chips are
    // only detached at once and deleted later.
    connect(chip, &QToolButton::clicked, this, [this, c]() {
      _category = c;
      rebuild();
    });
    _chipRow->addWidget(chip);
  }
  _chipRow->addStretch();
}

QWidget* ScreenTemplates::sectionHeading(const QString& icon, const QString& text, QWidget* parent) {
  auto* l = new QLabel(icon.isEmpty() ? text : icon + QStringLiteral("  ") + text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(QStringLiteral("font-weight:bold;font-size:12pt;padding-top:8px;"));
  return l;
}

// Empties the list and fills it again from the current state, without reading the templates from
// storage. It ends in one of three forms: the notice that there are no templates, the sections
// with the full list, or the filtered list with its own notice when nothing matches.
void ScreenTemplates::rebuild() {
  const auto& l = AppLocalizations::current();
  rebuildChips();
  while (QLayoutItem* item = _listLayout->takeAt(0)) {
    dropLater(item->widget());
    delete item;
  }
  if (_loading) return;
  const QList<PromptTemplate> shown = filteredTemplates();
  // Favourites and recent templates appear only in the unfiltered view; a category or a search
  // gives one flat list.
  const bool plain = _category == QLatin1String("All") && _search.isEmpty();
  // Nothing is filtered here, so an empty list means that there are no templates at all, which
  // gets its own text, centred between two stretches.
  if (shown.isEmpty() && plain) {
    _listLayout->addStretch();
    _listLayout->addWidget(centred(QStringLiteral("⊘"), _list, "emptyIcon"));
    _listLayout->addWidget(centred(l.templatesNoTemplatesAvailable(), _list, "emptyText"));
    _listLayout->addStretch();
    return;
  }
  if (plain) {
    const auto favorites = TemplateManager::getFavorites(_templates);
    if (!favorites.isEmpty()) {
      auto* h = sectionHeading(QStringLiteral("★"), l.templatesFavorites(), _list);
      h->setObjectName(QStringLiteral("favoritesHeading"));
      _listLayout->addWidget(h);
      // The sections repeat templates that also stand in the full list, so one template can have
      // several cards with the same object name.
      for (const auto& t : favorites) _listLayout->addWidget(card(t, _list));
    }
    const auto recent = TemplateManager::getRecent(_templates);
    if (!recent.isEmpty()) {
      auto* h = sectionHeading(QStringLiteral("🕐"), l.templatesRecentlyUsed(), _list);
      h->setObjectName(QStringLiteral("recentHeading"));
      _listLayout->addWidget(h);
      for (const auto& t : recent) _listLayout->addWidget(card(t, _list));
    }
  }
  if (!shown.isEmpty() || plain) {
    // The heading only serves to separate the full list from the sections above it, so it is left
    // out when there are neither favourites nor recent templates.
    if (plain && (TemplateManager::hasFavorites() || TemplateManager::hasRecent())) {
      auto* h = sectionHeading(QString(), l.templatesAllTemplates(), _list);
      h->setObjectName(QStringLiteral("allHeading"));
      _listLayout->addWidget(h);
    }
  } else {
    _listLayout->addSpacing(40);
    _listLayout->addWidget(centred(QStringLiteral("⊘"), _list, "emptyIcon"));
    // When both a category and a search are set, the text names the search.
    _listLayout->addWidget(centred(_search.isEmpty() ? l.templatesNoneInCategory() : l.templatesNoneFoundFor(_search),
                                   _list, "emptyText"));
  }
  // Adds nothing after the notice above, as the list is empty then.
  for (const auto& t : shown) _listLayout->addWidget(card(t, _list));
  _listLayout->addStretch();
}

// Makes one card. Its texts let the mouse through, so a click on them counts as a click on the
// card, while the star and the delete button keep their own clicks.
QWidget* ScreenTemplates::card(const PromptTemplate& tpl, QWidget* parent) {
  const auto& l = AppLocalizations::current();
  auto* card = new Card(parent);
  card->setObjectName(QStringLiteral("templateCard_") + tpl.id);
  card->setCursor(Qt::PointingHandCursor);
  card->setAttribute(Qt::WA_Hover, true);
  // The rule names this one card because QLabel is a QFrame too, and a plain QFrame rule would put
  // a border on each label inside. The id becomes part of the selector, so it must be made of
  // characters allowed there; the ids created below consist of hex digits and hyphens.
  card->setStyleSheet(QStringLiteral("QFrame#%1{border:1px solid palette(mid);border-radius:12px;"
                                     "background:palette(base);}QFrame#%1:hover{background:palette(button);}")
                          .arg(card->objectName()));
  auto* h = new QHBoxLayout(card);
  h->setContentsMargins(12, 10, 8, 10);
  auto* badge = new QLabel(tpl.isBuiltIn ? QStringLiteral("📄") : QStringLiteral("📝"), card);
  badge->setTextFormat(Qt::PlainText);
  badge->setFixedSize(36, 36);
  badge->setAlignment(Qt::AlignCenter);
  badge->setStyleSheet(
      QStringLiteral("border-radius:18px;background:%1;")
          .arg(tpl.isBuiltIn ? QStringLiteral("rgba(33,150,243,60)") : QStringLiteral("rgba(156,39,176,60)")));
  badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  h->addWidget(badge, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* titleRow = new QHBoxLayout;
  auto* name = new QLabel(tpl.name, card);
  name->setTextFormat(Qt::PlainText);
  name->setStyleSheet(QStringLiteral("font-weight:600;font-size:11pt;background:transparent;"));
  name->setAttribute(Qt::WA_TransparentForMouseEvents);
  titleRow->addWidget(name, 1);
  const bool favorite = TemplateManager::isFavorite(tpl.id);
  auto* star = new QToolButton(card);
  star->setObjectName(QStringLiteral("favoriteStar"));
  star->setAutoRaise(true);
  star->setText(favorite ? QStringLiteral("★") : QStringLiteral("☆"));
  star->setStyleSheet(favorite ? QStringLiteral("color:#FFB300;font-size:14pt;") : QStringLiteral("font-size:14pt;"));
  star->setToolTip(favorite ? l.templatesRemoveFavorite() : l.templatesAddFavorite());
  star->setProperty("favorite", favorite);
  // A rebuild is enough, since favourites are looked up by id while drawing and the templates are
  // unchanged. The id is copied because the card it came from is replaced.
  connect(star, &QToolButton::clicked, this, [this, id = tpl.id]() {
    TemplateManager::toggleFavorite(id);
    rebuild();
  });
  titleRow->addWidget(star);
  texts->addLayout(titleRow);

  auto* meta = new QHBoxLayout;
  meta->addWidget(tag(tpl.category, card));
  const int uses = TemplateManager::getUseCount(tpl.id);
  // A template that was never used gets no count; one use has its own wording, apart from the
  // plural text.
  if (uses > 0) {
    auto* used = new QLabel(uses == 1 ? l.templatesUsedOnce() : l.templatesUsedTimes(uses), card);
    used->setTextFormat(Qt::PlainText);
    used->setObjectName(QStringLiteral("useCount"));
    used->setStyleSheet(QStringLiteral("font-size:9pt;background:transparent;"));
    meta->addWidget(used);
  }
  meta->addStretch();
  texts->addLayout(meta);
  if (!tpl.description.isEmpty()) {
    auto* description = new QLabel(tpl.description, card);
    description->setTextFormat(Qt::PlainText);
    description->setWordWrap(true);
    // Leaves room for two lines; what goes beyond them is cut off so that cards stay compact.
    description->setMaximumHeight(2 * description->fontMetrics().lineSpacing() + 2);
    description->setStyleSheet(QStringLiteral("background:transparent;"));
    texts->addWidget(description);
  }
  if (!tpl.variables.isEmpty()) {
    auto* vars = new QWidget(card);
    auto* flow = new ChipFlowLayout(vars, 4);
    for (const auto& name : tpl.variables)
      flow->addWidget(tag(QStringLiteral("{") + name + QStringLiteral("}"), vars, true));
    texts->addWidget(vars);
  }
  // Covers the widgets that sit directly in this column, the description and the variable tags,
  // together with their children. The title row and the tag row are layouts and give a null
  // widget, so the star inside the title row still gets its clicks.
  for (int i = 0; i < texts->count(); ++i)
    if (auto* w = texts->itemAt(i)->widget()) w->setAttribute(Qt::WA_TransparentForMouseEvents);
  h->addLayout(texts, 1);

  // Built-in templates get no delete button, so the delete dialog is reached only for the user's
  // own.
  if (!tpl.isBuiltIn) {
    auto* remove = new QToolButton(card);
    remove->setObjectName(QStringLiteral("deleteTemplate"));
    remove->setAutoRaise(true);
    remove->setText(QStringLiteral("🗑"));
    remove->setToolTip(l.templatesDeleteTemplate());
    // The template is captured by value because the list entry behind the reference can be
    // replaced by a reload while the card still exists.
    connect(remove, &QToolButton::clicked, this, [this, tpl]() { confirmDelete(tpl); });
    h->addWidget(remove, 0, Qt::AlignVCenter);
  }
  auto* chevron = new QLabel(layoutDirection() == Qt::RightToLeft ? QStringLiteral("‹") : QStringLiteral("›"), card);
  chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
  h->addWidget(chevron);
  card->onClick = [this, tpl]() { openFillDialog(tpl); };
  return card;
}

void ScreenTemplates::message(const QString& text) { showSnackBarIfPossible(this, SnackBar{text, 4000, {}, {}}); }

// Asks first, then deletes by id. Nothing happens here on cancel, as only the confirm button is
// connected.
void ScreenTemplates::confirmDelete(const PromptTemplate& tpl) {
  const auto& l = AppLocalizations::current();
  auto* box = new QMessageBox(QMessageBox::NoIcon, l.templatesDeleteTitle(), l.templatesDeleteConfirm(tpl.name),
                              QMessageBox::NoButton, this);
  box->setObjectName(QStringLiteral("deleteTemplateDialog"));
  // The template's name is part of the question and must appear as typed, even if it looks like
  // markup.
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->addButton(l.templatesCancel(), QMessageBox::RejectRole)->setObjectName(QStringLiteral("deleteCancel"));
  auto* confirm = box->addButton(l.templatesDelete(), QMessageBox::AcceptRole);
  confirm->setObjectName(QStringLiteral("deleteConfirm"));
  confirm->setStyleSheet(QStringLiteral("color:#E53935;"));
  QPointer<ScreenTemplates> self(this);
  connect(confirm, &QPushButton::clicked, this, [self, id = tpl.id]() {
    if (!self) return;
    try {
      // Stored data that can't be read makes this throw. The reload and the success message are
      // then skipped, so the list stays as it was.
      TemplateManager::deleteTemplate(appPrefs(), id);
    } catch (const TemplateFormatError&) {
      self->message(AppLocalizations::current().templatesStoredUnreadable());
      return;
    }
    self->reload();
    self->message(AppLocalizations::current().templatesDeleted());
  });
  // Returns at once; the outcome arrives through the slot above, and the box deletes itself on
  // closing.
  box->open();
}

// Proposes values from the attachment and the clipboard, lets the dialog settle them and builds
// the final text on acceptance.
void ScreenTemplates::openFillDialog(const PromptTemplate& tpl) {
  // Read once, so the proposed values and the clipboard flag below come from the same content.
  const auto clipboard = TemplateAutoFillManager::getClipboardContent();
  const TemplateValues proposed = TemplateAutoFillManager::autoFillVariables(_attachment, tpl.variables, clipboard);
  TemplateVariablesDialog::Options options;
  options.screenStyle = true;
  options.hasAttachment = _attachment.has_value();
  // An empty clipboard text counts as no clipboard.
  options.hasClipboard = clipboard && !clipboard->isEmpty();
  if (_attachment) options.attachmentTitle = _attachment->title;
  auto* dialog = new TemplateVariablesDialog(tpl, proposed, options, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<ScreenTemplates> self(this);
  connect(dialog, &QDialog::accepted, this, [self, dialog]() {
    if (!self) return;
    // The values are read only now, so they include what was changed in the dialog. The dialog can
    // still be used in this slot because delete-on-close is deferred.
    const QString text = applyTemplate(dialog->promptTemplate(), dialog->values(), session().firebaseReady);
    // With a receiver the text is handed over first and the screen closes after it. Without one
    // the screen stays open, reloads and confirms with a message.
    if (self->_onSelected) {
      self->_onSelected(text);
      if (self->closeScreen) self->closeScreen();
      return;
    }
    self->reload();
    self->message(AppLocalizations::current().templatesFilledReady());
  });
  dialog->open();
}

void ScreenTemplates::openCreateDialog() {
  const auto& l = AppLocalizations::current();
  auto* d = new QDialog(this);
  d->setObjectName(QStringLiteral("createTemplateDialog"));
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowTitle(l.templatesCreateTitle());
  d->setMinimumWidth(460);
  auto* v = new QVBoxLayout(d);
  auto* title = new QLabel(l.templatesCreateTitle(), d);
  title->setStyleSheet(QStringLiteral("font-weight:bold;font-size:13pt;"));
  v->addWidget(title);
  // Adds a label at the end of the column, so each call has to come just before its field is
  // added.
  const auto label = [&](const QString& text) {
    auto* lab = new QLabel(text, d);
    lab->setTextFormat(Qt::PlainText);
    lab->setStyleSheet(QStringLiteral("font-size:9pt;font-weight:600;"));
    v->addWidget(lab);
  };
  label(l.templatesFieldName());
  auto* name = new QLineEdit(d);
  name->setObjectName(QStringLiteral("createName"));
  v->addWidget(name);
  label(l.templatesFieldDescription());
  auto* description = textArea(d, "createDescription", 2);
  description->setPlaceholderText(l.templatesDescriptionHint());
  v->addWidget(description);
  label(l.templatesFieldCategory());
  auto* category = new QLineEdit(d);
  category->setObjectName(QStringLiteral("createCategory"));
  category->setPlaceholderText(l.templatesCategoryHint());
  v->addWidget(category);
  label(l.templatesFieldText());
  auto* text = textArea(d, "createText", 8);
  text->setPlaceholderText(l.templatesTextHint());
  v->addWidget(text);
  auto* tip = new QLabel(l.templatesTip(), d);
  tip->setStyleSheet(QStringLiteral("font-size:9pt;font-style:italic;"));
  v->addWidget(tip);
  auto* buttons = new QDialogButtonBox(d);
  buttons->addButton(l.templatesCancel(), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("createCancel"));
  // The action role triggers neither accept nor reject, so the dialog stays open when a check or
  // the save fails; the slot below accepts it explicitly.
  auto* create = buttons->addButton(l.templatesCreate(), QDialogButtonBox::ActionRole);
  create->setObjectName(QStringLiteral("createConfirm"));
  create->setDefault(true);
  v->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
  QPointer<ScreenTemplates> self(this);
  connect(create, &QPushButton::clicked, d, [self, d, name, description, category, text]() {
    if (!self) return;
    // Only the name and the text are required. The message is shown over the dialog, which keeps
    // what was typed.
    if (name->text().isEmpty() || text->toPlainText().isEmpty()) {
      showSnackBarIfPossible(d, SnackBar{AppLocalizations::current().templatesFillRequired(), 4000, {}, {}});
      return;
    }
    PromptTemplate tpl;
    // A new random id on each attempt, so two templates with the same name remain separate
    // entries.
    tpl.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    tpl.name = name->text();
    tpl.description = description->toPlainText();
    tpl.templateText = text->toPlainText();
    // This fallback is stored with the template and therefore isn't translated; it shows up as a
    // category chip in this form.
    tpl.category = category->text().isEmpty() ? QStringLiteral("Custom") : category->text();
    // Derived from the text rather than entered, so the variable list matches the placeholders at
    // the time of saving.
    tpl.variables = TemplateManager::extractVariables(tpl.templateText);
    try {
      // A throw leaves the dialog open with its contents, so nothing typed is lost.
      TemplateManager::saveCustomTemplate(appPrefs(), tpl);
    } catch (const TemplateFormatError&) {
      showSnackBarIfPossible(d, SnackBar{AppLocalizations::current().templatesStoredUnreadable(), 4000, {}, {}});
      return;
    }
    // The list is renewed before the dialog goes away, and the confirmation then appears on the
    // screen itself, not on the closing dialog.
    self->reload();
    d->accept();
    self->message(AppLocalizations::current().templatesCreated());
  });
  d->open();
}

// Finishes once the screen has closed. The chosen text doesn't come back as a result; it goes to
// the callback while the screen is still open.
QCoro::Task<> openTemplatesScreen(QWidget* context, std::function<void(const QString&)> onTemplateSelected,
                                  std::optional<TemplateAttachment> attachment) {
  // Without a context widget nothing is opened and the callback is never called.
  if (!context) co_return;
  SurfaceBuilder builder = [onTemplateSelected, attachment](QDialog* surface) -> QWidget* {
    auto* screen = new ScreenTemplates(onTemplateSelected, attachment);
    QPointer<QDialog> s(surface);
    QPointer<ScreenTemplates> shown(screen);
    // Guarded pointers are captured, so a late call does nothing once both widgets are gone. A
    // live surface is closed directly; without one the screen is popped from its navigator.
    screen->closeScreen = [s, shown]() {
      if (s)
        closeSurface(s, QVariant());
      else if (shown)
        Navigator::of(shown).pop();
    };
    return screen;
  };
  co_await showDesktopScreenDialog(context, builder);
}

}  // namespace corvelle::app
