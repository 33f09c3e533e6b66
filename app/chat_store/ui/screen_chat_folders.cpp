/*
 * Shows the chat folders as a list of cards and lets the user create, edit and delete them. Folder
 * data lives in ChatFolderManager; the screen holds only widgets, and after each change it makes,
 * it rebuilds the whole list from the manager and shows a short notice. The editing form is a
 * plain widget that checks and saves its own input, then emits done; the screen wraps it in a
 * dialog and closes that dialog on the signal. Dialogs open without blocking, so the work that
 * follows a choice sits in signal handlers that carry their own copies of the folder.
 */
#include "chat_store/ui/screen_chat_folders.h"

#include "chat_store/ui/chat_store_texts.h"
#include "telemetry/crash_breadcrumbs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// The radius is half of the 44 pixel side, which makes the badge a circle. Plain text keeps an
// icon string from being read as markup.
QLabel* badge(const ChatFolder& folder, QWidget* parent) {
  auto* b = new QLabel(folder.icon, parent);
  b->setTextFormat(Qt::PlainText);
  b->setAlignment(Qt::AlignCenter);
  b->setFixedSize(44, 44);
  b->setStyleSheet(QStringLiteral("background: %1; border-radius: 22px; font-size: 20px;").arg(folder.color));
  return b;
}

}  // namespace

// Without an existing folder the form creates one; with one it starts from that folder's values
// and updates it. The tiles must be built before restyle() runs, since it walks the two lists
// filled here.
FolderDialog::FolderDialog(const std::optional<ChatFolder>& existing, QWidget* parent)
    : QWidget(parent), _existing(existing) {
  setObjectName(QStringLiteral("folderDialog"));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(existing ? chat_store_texts::editFolder() : chat_store_texts::createFolder(), this);
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  title->setFont(bold);
  layout->addWidget(title);
  layout->addWidget(new QLabel(chat_store_texts::folderName(), this));
  _name = new QLineEdit(this);
  _name->setObjectName(QStringLiteral("folderName"));
  if (!existing) _name->setPlaceholderText(chat_store_texts::folderNameHint());
  layout->addWidget(_name);
  _error = new QLabel(this);
  _error->setObjectName(QStringLiteral("folderError"));
  _error->setStyleSheet(QStringLiteral("color: #D32F2F;"));
  _error->hide();
  layout->addWidget(_error);

  layout->addWidget(new QLabel(chat_store_texts::chooseIcon(), this));
  auto* icons = new QGridLayout();
  icons->setSpacing(6);
  const QStringList& iconList = ChatFolderManager::icons();
  for (int i = 0; i < iconList.size(); ++i) {
    auto* tile = new QToolButton(this);
    tile->setObjectName(QStringLiteral("folderIcon_%1").arg(i));
    tile->setText(iconList.at(i));
    tile->setFixedSize(48, 48);
    // The index is captured by value and is the tile's position in both iconList and _icons, so
    // one number serves for the choice, the highlight and the lookup on saving.
    connect(tile, &QToolButton::clicked, this, [this, i] { selectIcon(i); });
    // Eight tiles to a row: index 10 lands in row 1, column 2, counting from zero.
    icons->addWidget(tile, i / 8, i % 8);
    _icons.append(tile);
  }
  layout->addLayout(icons);

  layout->addWidget(new QLabel(chat_store_texts::chooseColor(), this));
  auto* colors = new QHBoxLayout();
  colors->setSpacing(6);
  const QStringList& colorList = ChatFolderManager::colors();
  for (int i = 0; i < colorList.size(); ++i) {
    auto* dot = new QToolButton(this);
    dot->setObjectName(QStringLiteral("folderColor_%1").arg(i));
    dot->setFixedSize(40, 40);
    connect(dot, &QToolButton::clicked, this, [this, i] { selectColor(i); });
    colors->addWidget(dot);
    _colors.append(dot);
  }
  colors->addStretch(1);
  layout->addLayout(colors);

  if (existing) {
    _name->setText(existing->name);
    // indexOf gives -1 for an icon or color that is not in the list; the clamp turns that into 0,
    // so the first tile is selected and submit() has a usable index. Saving then stores that first
    // entry.
    _icon = std::max<int>(0, int(iconList.indexOf(existing->icon)));
    _color = std::max<int>(0, int(colorList.indexOf(existing->color)));
  }
  restyle();
  _name->setFocus();
}

QString FolderDialog::name() const { return _name->text(); }
void FolderDialog::setName(const QString& name) { _name->setText(name); }
// isVisible() is also false while a parent is hidden, so the text is reported only when the form
// itself is on screen.
QString FolderDialog::errorText() const { return _error->isVisible() ? _error->text() : QString(); }

void FolderDialog::selectIcon(int index) {
  _icon = index;
  restyle();
}

void FolderDialog::selectColor(int index) {
  _color = index;
  restyle();
}

// Restyles every tile from _icon and _color instead of tracking the previous choice, so exactly
// the current one is marked after any change.
void FolderDialog::restyle() {
  for (int i = 0; i < _icons.size(); ++i)
    _icons[i]->setStyleSheet(i == _icon ? QStringLiteral("background: palette(highlight); border: 2px solid "
                                                         "palette(highlight); border-radius: 8px; font-size: 20px;")
                                        : QStringLiteral("background: palette(alternate-base); border: none;"
                                                         " border-radius: 8px; font-size: 20px;"));
  for (int i = 0; i < _colors.size(); ++i) {
    // The dots were made from this same list in the same order, so position i names the dot's own
    // color.
    const QString color = ChatFolderManager::colors().at(i);
    _colors[i]->setText(i == _color ? QStringLiteral("✓") : QString());
    // Both values go into one arg() call, which fills %1 and %2 together. The radius of 20 is half
    // the dot's 40 pixels.
    _colors[i]->setStyleSheet(
        QStringLiteral("background: %1; color: white; font-weight: bold; border-radius: 20px; border: %2;")
            .arg(color, i == _color ? QStringLiteral("3px solid palette(text)") : QStringLiteral("none")));
  }
}

// Returns false and leaves the form open when the name is blank; otherwise saves, keeps the saved
// folder in _result and emits done. A name of three spaces is refused, while " Work " is saved as
// "Work".
bool FolderDialog::submit() {
  const QString trimmed = _name->text().trimmed();
  if (trimmed.isEmpty()) {
    _error->setText(chat_store_texts::enterFolderName());
    _error->show();
    return false;
  }
  const QString icon = ChatFolderManager::icons().at(_icon);
  const QString color = ChatFolderManager::colors().at(_color);
  if (_existing) {
    // The id and creation time are carried over from the folder being edited, so the update
    // changes only name, icon and color.
    ChatFolder updated{_existing->id, trimmed, icon, color, _existing->createdAt};
    ChatFolderManager::updateFolder(updated);
    _result = updated;
  } else {
    // The argument order is color, icon, name, unlike the field order used for the update above.
    // All three are strings, so a swap would still compile.
    _result = ChatFolderManager::createFolder(color, icon, trimmed);
  }
  // Emitted after _result is set, because listeners run at once and may read it. The screen's
  // handler closes the surrounding dialog from here.
  Q_EMIT done(true);
  return true;
}

// Builds the fixed frame of header, scroll area and hidden notice once. Only the body inside the
// scroll area is replaced later.
ScreenChatFolders::ScreenChatFolders(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("screenChatFolders"));
  trackScreenForCrashes(QStringLiteral("ChatFolders"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  auto* header = new QHBoxLayout();
  auto* title = new QLabel(chat_store_texts::foldersTitle(), this);
  QFont big = title->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.4);
  title->setFont(big);
  auto* add = new QPushButton(QStringLiteral("＋ ") + chat_store_texts::newFolder(), this);
  add->setObjectName(QStringLiteral("newFolder"));
  connect(add, &QPushButton::clicked, this, [this] { openFolderDialog(); });
  header->addWidget(title, 1);
  header->addWidget(add);
  layout->addLayout(header);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget(scroll);
  _list = new QVBoxLayout(holder);
  _list->setContentsMargins(0, 0, 0, 0);
  scroll->setWidget(holder);
  layout->addWidget(scroll, 1);

  _notice = new QLabel(this);
  _notice->setObjectName(QStringLiteral("folderNotice"));
  _notice->hide();
  layout->addWidget(_notice);
  // Comes last because reload() puts its body into _list, which must exist by then.
  reload();
}

QString ScreenChatFolders::notice() const { return _notice->isVisible() ? _notice->text() : QString(); }

void ScreenChatFolders::showNotice(const QString& text, bool error) {
  _notice->setText(text);
  _notice->setStyleSheet(QStringLiteral("color: white; background: %1; border-radius: 6px; padding: 8px;")
                             .arg(error ? QStringLiteral("#D32F2F") : QStringLiteral("#2E7D32")));
  _notice->show();
  // The label is the timer's context, so the timer is dropped if the label is destroyed. Comparing
  // texts protects a newer, different notice: with one shown at 0 s and another at 2 s, the timer
  // at 4 s leaves the second alone and the one at 6 s hides it.
  QTimer::singleShot(4000, _notice, [notice = _notice, text] {
    if (notice->text() == text) notice->hide();
  });
}

// Needs _body to be the new body already, since the card is created as its child. The chat count
// is passed in and stays as it was at the last reload.
QWidget* ScreenChatFolders::folderCard(const ChatFolder& folder, int chats) {
  auto* card = new QFrame(_body);
  card->setObjectName(QStringLiteral("folderCard_") + folder.id);
  card->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(card);
  row->addWidget(badge(folder, card));
  auto* texts = new QVBoxLayout();
  auto* name = new QLabel(folder.name, card);
  // Folder names are typed by the user, so they are shown literally and never parsed as rich text.
  name->setTextFormat(Qt::PlainText);
  QFont semi = name->font();
  semi.setWeight(QFont::DemiBold);
  name->setFont(semi);
  auto* count = new QLabel(chat_store_texts::folderChats(chats), card);
  count->setStyleSheet(QStringLiteral("color: palette(placeholder-text);"));
  texts->addWidget(name);
  texts->addWidget(count);
  row->addLayout(texts, 1);
  auto* menuButton = new QToolButton(card);
  menuButton->setText(QStringLiteral("⋮"));
  menuButton->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(menuButton);
  // The folder is copied into the handler because the list that reload() loops over is gone by the
  // time the menu is used.
  menu->addAction(chat_store_texts::edit(), this, [this, folder] { openFolderDialog(folder); });
  menu->addAction(chat_store_texts::deleteDialogDelete(), this, [this, folder] { confirmDelete(folder); });
  menuButton->setMenu(menu);
  row->addWidget(menuButton);
  return card;
}

// Throws away the current body and builds a new one from the manager's folders, so no card has to
// be updated in place.
void ScreenChatFolders::reload() {
  if (_body) {
    _body->hide();
    // Detaching takes the old body out of the layout at once, while its deletion waits for the
    // event loop. Without this, old and new cards could share the list for a moment.
    _body->setParent(nullptr);
    _body->deleteLater();
  }
  _body = new QWidget(this);
  auto* layout = new QVBoxLayout(_body);
  layout->setContentsMargins(0, 0, 0, 0);
  const auto folders = ChatFolderManager::getFolders();
  if (folders.isEmpty()) {
    // With one part of stretch above and two below, the empty message sits a third of the way
    // down: 300 spare pixels split into 100 and 200.
    layout->addStretch(1);
    auto* icon = new QLabel(QStringLiteral("📂"), _body);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("font-size: 48px;"));
    auto* none = new QLabel(chat_store_texts::noFolders(), _body);
    none->setObjectName(QStringLiteral("noFolders"));
    none->setAlignment(Qt::AlignCenter);
    QFont bold = none->font();
    bold.setBold(true);
    none->setFont(bold);
    auto* intro = new QLabel(chat_store_texts::foldersIntro(), _body);
    intro->setAlignment(Qt::AlignCenter);
    auto* first = new QPushButton(chat_store_texts::createFirstFolder(), _body);
    first->setObjectName(QStringLiteral("createFirstFolder"));
    connect(first, &QPushButton::clicked, this, [this] { openFolderDialog(); });
    layout->addWidget(icon);
    layout->addWidget(none);
    layout->addWidget(intro);
    layout->addWidget(first, 0, Qt::AlignCenter);
    layout->addStretch(2);
  } else {
    for (const ChatFolder& folder : folders)
      layout->addWidget(folderCard(folder, int(ChatFolderManager::getChatsInFolder(folder.id).size())));
    layout->addStretch(1);
  }
  // Adding the body to the layout also moves it from this screen to the scroll area's holder,
  // which then owns it.
  _list->addWidget(_body);
}

// Opens the form for a new folder, or for the given one, and returns at once. The returned form
// belongs to a dialog that deletes itself on closing, so the pointer must not be kept beyond that.
FolderDialog* ScreenChatFolders::openFolderDialog(const std::optional<ChatFolder>& existing) {
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(existing ? chat_store_texts::editFolder() : chat_store_texts::createFolder());
  auto* layout = new QVBoxLayout(dialog);
  auto* editor = new FolderDialog(existing, dialog);
  layout->addWidget(editor);
  auto* buttons = new QDialogButtonBox(dialog);
  buttons->addButton(QDialogButtonBox::Cancel);
  buttons->addButton(existing ? chat_store_texts::save() : chat_store_texts::create(), QDialogButtonBox::AcceptRole);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // The accept button goes to submit() and not to the dialog, so a refused name leaves the dialog
  // open with its error showing. Only done leads to accept().
  connect(buttons, &QDialogButtonBox::accepted, editor, &FolderDialog::submit);
  connect(editor, &FolderDialog::done, dialog, [this, dialog, editor, existing] {
    // The name is read before accept(), which closes the dialog and schedules it, along with the
    // form, for deletion.
    const QString typed = editor->name();
    dialog->accept();
    reload();
    showNotice(existing ? chat_store_texts::folderUpdated() : chat_store_texts::folderCreated(typed));
  });
  dialog->open();
  return editor;
}

// Asks before deleting. Cancel has no handler, so dismissing the box changes nothing; only the
// delete button reaches the manager.
void ScreenChatFolders::confirmDelete(const ChatFolder& folder) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, chat_store_texts::deleteFolderTitle(),
                              chat_store_texts::deleteFolderText(folder.name), QMessageBox::NoButton, this);
  box->setObjectName(QStringLiteral("deleteFolderDialog"));
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->addButton(QMessageBox::Cancel);
  auto* remove = box->addButton(chat_store_texts::deleteDialogDelete(), QMessageBox::DestructiveRole);
  remove->setObjectName(QStringLiteral("deleteFolderConfirm"));
  remove->setStyleSheet(QStringLiteral("background: #D32F2F; color: white;"));
  // The copied folder supplies the id for the deletion and still has the name for the notice once
  // the manager has dropped the entry. Reloading after the deletion keeps its card from being
  // built again.
  connect(remove, &QPushButton::clicked, this, [this, folder] {
    ChatFolderManager::deleteFolder(folder.id);
    reload();
    showNotice(chat_store_texts::folderDeleted(folder.name));
  });
  box->open();
}

}  // namespace corvelle::app
