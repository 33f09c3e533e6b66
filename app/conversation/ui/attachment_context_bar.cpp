/*
 * Shows one chip for each pending attachment of a shared manager and hides itself when there are
 * none. setManager and setTheme both end in rebuild, which throws the chips away and makes them
 * again from the manager's list. Removing a chip or confirming "clear all" changes the manager
 * first, then rebuilds, then calls onChanged, so the listener finds the bar and the manager in
 * agreement. A null manager counts as an empty list.
 */
#include "conversation/ui/attachment_context_bar.h"

#include "conversation/ui/conversation_icons.h"
#include "widgets/desktop_surfaces.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include "l10n/gen/app_localizations.h"

namespace corvelle::app {

namespace {

ConversationIcon iconFor(AttachmentType type) {
  switch (type) {
    case AttachmentType::Document:
      return ConversationIcon::Document;
    case AttachmentType::WebUrl:
      return ConversationIcon::Globe;
    case AttachmentType::YoutubeUrl:
      return ConversationIcon::Play;
    case AttachmentType::Image:
      return ConversationIcon::Image;
    case AttachmentType::Audio:
      return ConversationIcon::AudioFile;
  }
  // Reached only by a value outside the enumerators; it then gets the document icon.
  return ConversationIcon::Document;
}

// The kind's name as shown; the attached-context block keeps its own English label.
QString typeName(AttachmentType type) {
  const auto& l = AppLocalizations::current();
  switch (type) {
    case AttachmentType::Document:
      return l.columnTypeDocument();
    case AttachmentType::WebUrl:
      return l.columnTypeWebPage();
    case AttachmentType::YoutubeUrl:
      return l.columnTypeVideo();
    case AttachmentType::Image:
      return l.columnTypeImage();
    case AttachmentType::Audio:
      return l.columnAudio();
  }
  return {};
}

}  // namespace

QColor attachmentTypeColor(AttachmentType type) {
  switch (type) {
    case AttachmentType::Document:
      return QColor(0xFF, 0x98, 0x00);
    case AttachmentType::WebUrl:
      return QColor(0x00, 0x96, 0x88);
    case AttachmentType::YoutubeUrl:
      return QColor(0xF4, 0x43, 0x36);
    case AttachmentType::Image:
      return QColor(0x21, 0x96, 0xF3);
    case AttachmentType::Audio:
      return QColor(0x9C, 0x27, 0xB0);
  }
  // A value outside the enumerators gives an invalid QColor.
  return {};
}

AttachmentContextBar::AttachmentContextBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("attachmentContextBar"));
  setAttribute(Qt::WA_StyledBackground, true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 6, 12, 6);
  column->setSpacing(4);
  auto* headerRow = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("attachmentBarIcon"));
  _header = new QLabel(this);
  _header->setObjectName(QStringLiteral("attachmentBarTitle"));
  auto* clear = new QToolButton(this);
  clear->setObjectName(QStringLiteral("attachmentBarClearAll"));
  clear->setText(AppLocalizations::current().columnClearAll());
  clear->setAutoRaise(true);
  // The button only asks; the list is emptied after the confirmation in confirmClear.
  connect(clear, &QToolButton::clicked, this, [this]() { confirmClear(); });
  headerRow->addWidget(icon);
  headerRow->addWidget(_header, 1);
  headerRow->addWidget(clear);
  column->addLayout(headerRow);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setFixedHeight(100);
  _chips = new QWidget(scroll);
  _chips->setObjectName(QStringLiteral("attachmentChips"));
  _chipRow = new QHBoxLayout(_chips);
  _chipRow->setContentsMargins(0, 0, 0, 0);
  _chipRow->setSpacing(8);
  scroll->setWidget(_chips);
  column->addWidget(scroll);
  // Must come after the icon, header and chip row exist: setTheme looks the icon up by name and
  // calls rebuild, which uses _chipRow.
  setTheme(_theme);
  hide();
}

void AttachmentContextBar::setManager(std::shared_ptr<AttachmentContextManager> manager) {
  // Rebuilt only when the pending list changed, not on every refresh of the screen.
  QStringList ids;
  if (manager)
    for (const auto& a : manager->attachments()) ids << a.id;
  // Both the manager and the ids must match to skip the work. The same manager with ids a, b
  // against shown a, b returns here; after c is added the lists differ and the chips are rebuilt.
  // A change to an attachment that keeps its id is not noticed.
  if (manager == _manager && ids == _shownIds) return;
  _manager = std::move(manager);
  rebuild();
}

void AttachmentContextBar::setTheme(const ChatColumnTheme& theme) {
  _theme = theme;
  QColor tint = theme.primary;
  // 18 of 255 is about 7 percent opacity. The style sheet below writes this colour as HexArgb,
  // since the plain name() would drop the alpha and paint the bar solid.
  tint.setAlpha(18);
  setStyleSheet(
      QStringLiteral("#attachmentContextBar{background:%1;border-top:1px solid %2;}"
                     "#attachmentChips,QScrollArea{background:transparent;}"
                     "QLabel{color:%3;} #attachmentBarTitle{font-weight:600;}"
                     "QToolButton{color:%4;}")
          .arg(tint.name(QColor::HexArgb), theme.outline.name(), theme.onSurface.name(), theme.primary.name()));
  if (auto* icon = findChild<QLabel*>(QStringLiteral("attachmentBarIcon")))
    icon->setPixmap(conversationPixmap(ConversationIcon::Attach, theme.primary, 18, devicePixelRatioF()));
  // Chips carry theme colours in their own style sheets and pixmaps, so a new theme reaches them
  // only by building them again.
  rebuild();
}

void AttachmentContextBar::rebuild() {
  // takeAt hands over the layout item, which is why it is deleted below; the widget it held is a
  // separate object. The trailing stretch is an item without a widget.
  while (auto* item = _chipRow->takeAt(0)) {
    if (auto* w = item->widget()) {
      // rebuild can run inside the click handler of a chip's own remove button, so the chip must
      // outlive this call: it is hidden at once and deleted later by the event loop.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  const auto items = _manager ? _manager->attachments() : QList<ChatAttachment>{};
  // Recorded before the early return, so an emptied list is remembered too and setManager compares
  // against what is really shown.
  _shownIds.clear();
  for (const auto& a : items) _shownIds << a.id;
  setVisible(!items.isEmpty());
  if (items.isEmpty()) return;
  _header->setText(AppLocalizations::current().columnAttachedContext(items.size()));
  for (const auto& a : items) {
    auto* chip = new QWidget(_chips);
    chip->setObjectName(QStringLiteral("attachmentChip"));
    chip->setProperty("attachmentId", a.id);
    chip->setAttribute(Qt::WA_StyledBackground, true);
    chip->setFixedSize(140, 92);
    chip->setCursor(Qt::PointingHandCursor);
    // lighter() with a factor below 100 darkens: 80 dims the outline in a dark theme, while 170
    // brightens it in a light one.
    chip->setStyleSheet(QStringLiteral("#attachmentChip{background:%1;border:1px solid %2;border-radius:10px;}")
                            .arg(_theme.surface.name(), _theme.outline.lighter(_theme.dark ? 80 : 170).name()));
    auto* v = new QVBoxLayout(chip);
    v->setContentsMargins(8, 6, 4, 6);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(chip);
    icon->setPixmap(conversationPixmap(iconFor(a.type), attachmentTypeColor(a.type), 20, devicePixelRatioF()));
    auto* remove = new QToolButton(chip);
    remove->setObjectName(QStringLiteral("attachmentChipRemove"));
    remove->setAutoRaise(true);
    remove->setIcon(conversationIcon(ConversationIcon::Close, _theme.onSurfaceVariant, 14));
    // The handler outlives this loop and its list, so it keeps its own copy of the id.
    const QString id = a.id;
    connect(remove, &QToolButton::clicked, this, [this, id]() {
      if (_manager) _manager->removeAttachment(id);
      rebuild();
      if (onChanged) onChanged();
    });
    top->addWidget(icon);
    top->addStretch();
    top->addWidget(remove);
    v->addLayout(top);
    auto* title = new QLabel(chip);
    title->setWordWrap(true);
    title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 2);
    title->setText(a.title);
    title->setToolTip(a.title);
    v->addWidget(title);
    _chipRow->addWidget(chip);
    // The details show the attachment as it was when the chip was built, without asking the
    // manager again.
    const ChatAttachment copy = a;
    auto* open = new QPushButton(chip);
    open->setObjectName(QStringLiteral("attachmentChipOpen"));
    open->setFlat(true);
    open->setStyleSheet(QStringLiteral("background:transparent;border:none;"));
    // Placed by hand, outside the chip's layout: from y = 24 and 68 high it ends at 92, the chip's
    // full height. Created after the title, it lies on top and takes its clicks, while the strip
    // above stays with the remove button.
    open->setGeometry(0, 24, 140, 68);
    connect(open, &QPushButton::clicked, this, [this, copy]() { showDetails(copy); });
  }
  _chipRow->addStretch();
}

void AttachmentContextBar::showDetails(const ChatAttachment& a) {
  // Parented to the window rather than the bar, so a rebuild or hiding of the bar leaves it open;
  // it deletes itself on closing.
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("attachmentDetails"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(typeName(a.type));
  dialog->resize(560, 480);
  auto* v = new QVBoxLayout(dialog);
  auto* kind = new QLabel(typeName(a.type), dialog);
  kind->setStyleSheet(QStringLiteral("color:%1;font-weight:600;").arg(attachmentTypeColor(a.type).name()));
  auto* title = new QLabel(a.title, dialog);
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  title->setStyleSheet(QStringLiteral("font-weight:bold;"));
  v->addWidget(kind);
  v->addWidget(title);
  if (a.url) {
    v->addWidget(new QLabel(AppLocalizations::current().columnSource(), dialog));
    // The <u> tag makes this label rich text, so the address is escaped; otherwise an "&" or "<"
    // in it would be read as markup.
    auto* url = new QLabel(QStringLiteral("<u>%1</u>").arg(a.url->toHtmlEscaped()), dialog);
    url->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(url);
  }
  v->addWidget(new QLabel(AppLocalizations::current().columnContent(), dialog));
  auto* content = new QPlainTextEdit(a.content, dialog);
  content->setReadOnly(true);
  v->addWidget(content, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  v->addWidget(buttons);
  dialog->open();
}

void AttachmentContextBar::confirmClear() {
  if (!_manager) return;
  // The count only words the question. On confirmation clearAll acts on the list as it is then.
  const int n = _manager->count();
  auto* box = new QMessageBox(
      QMessageBox::NoIcon, AppLocalizations::current().columnClearAllTitle(),
      n == 1 ? AppLocalizations::current().columnClearAllBodyOne() : AppLocalizations::current().columnClearAllBody(n),
      QMessageBox::NoButton, window());
  box->setObjectName(QStringLiteral("clearAttachmentsDialog"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->addButton(AppLocalizations::current().columnCancel(), QMessageBox::RejectRole);
  auto* clear = box->addButton(AppLocalizations::current().columnClearAll(), QMessageBox::AcceptRole);
  QPointer<AttachmentContextBar> self(this);
  connect(box, &QMessageBox::buttonClicked, this, [self, clear](QAbstractButton* button) {
    // Buttons are told apart by pointer, so any button but the clear one changes nothing.
    if (!self || button != clear) return;
    if (self->_manager) self->_manager->clearAll();
    self->rebuild();
    if (self->onChanged) self->onChanged();
    showSnackBarIfPossible(self, SnackBar{AppLocalizations::current().columnAllCleared(), 4000, {}, {}});
  });
  box->open();
}

}  // namespace corvelle::app
