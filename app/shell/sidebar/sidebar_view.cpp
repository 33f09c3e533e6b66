/*
 * Builds the chat sidebar and its footer and turns clicks, keys and presses into actions on chats.
 * The search query, the filters, the open chat and the radio and studio flags live in the shared
 * session: handlers write them there and ask the main screen to refresh, and refresh() reads them
 * back into the widgets. The list view reports gestures as signals, and the sidebar decides what
 * they do. Screens and dialogs run as detached coroutines; those that go on to use the sidebar
 * after a wait first check that it still exists.
 */
#include "shell/sidebar/sidebar_view.h"

#include "agents/ui/screen_tasks.h"
#include "app_services/desktop_mode.h"
#include "characters/character_manager.h"
#include "characters/ui/screen_characters.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_folder_manager.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_tags_manager.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/chat_item_options.h"
#include "chat_store/ui/chat_search_sheet.h"
#include "chat_store/ui/delete_chat_dialog.h"
#include "chat_store/ui/screen_chat_folders.h"
#include "chat_store/ui/screen_chat_history.h"
#include "chat_store/ui/sidebar_chat_list_model.h"
#include "image_studio/ui/screen_image_studio.h"
#include "l10n/localization.h"
#include "mini_apps/ui/screen_mini_app_host.h"
#include "mini_apps/ui/screen_mini_apps.h"
#include "notes/ui/screen_notes.h"
#include "onboarding/ui/coachmark_triggers.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "radio/radio_feature.h"
#include "radio/ui/radio_pane.h"
#include "shell/shell_icons.h"
#include "shell/sidebar/chat_knowledge_base.h"
#include "shell/themes/app_theme.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"
#include "wiki/ui/screen_wiki.h"

#include <QContextMenuEvent>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

namespace corvelle::app {

namespace {

// Prefers the store held by the session and falls back to the platform's own instance while the
// session has none.
platform::Preferences& prefs() {
  if (auto* p = session().sharedPrefs) return *p;
  return platform::Preferences::instance();
}

void refreshMain() {
  if (session().mainScreenRefresh) session().mainScreenRefresh(nullptr);
}

// Gathers the three filters from the session at the moment of the call. The query is already in
// lower case, as the search field stores it that way.
SidebarChatFilter currentFilter() {
  const auto& s = session();
  return SidebarChatFilter{s.sidebarSearchQuery, s.sidebarFolderFilter, s.sidebarTagFilter};
}

// A new style sheet styles the widget and its children again: set only when it changed, as the
// sidebar's texts are set again at each refresh of the screen.
void setSheet(QWidget* widget, const QString& sheet) {
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

// A button shows "&" as a shortcut mark unless it is doubled.
QString plain(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The pixmap is twice `size` on each side: a size of 5 gives 10 by 10 pixels, which is the icon
// size chip() sets.
QIcon dotIcon(const QColor& color, int size) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QRectF(0, 0, size * 2, size * 2));
  return QIcon(pixmap);
}

// Two strokes of 20 units that cross at the centre (18, 18) of a 36-pixel square; the round caps
// reach a little further. The button scales it down to its icon size.
QIcon plusIcon(const QColor& color) {
  QPixmap pixmap(36, 36);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 3.5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(18, 8), QPointF(18, 28));
  p.drawLine(QPointF(8, 18), QPointF(28, 18));
  return QIcon(pixmap);
}

// A row of chips that scrolls sideways.
QWidget* chipRow(QWidget* parent, const QString& name, QHBoxLayout** row) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(name);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Lets the inner widget follow its layout, as the chips are added after setWidget().
  scroll->setWidgetResizable(true);
  scroll->setFixedHeight(34);
  auto* inner = new QWidget(scroll);
  *row = new QHBoxLayout(inner);
  (*row)->setContentsMargins(8, 0, 8, 0);
  (*row)->setSpacing(6);
  scroll->setWidget(inner);
  return scroll;
}

// The checked state stands for "this filter is on" and is set from the session when the chip is
// made. A checked chip is filled with its tint at alpha 51 of 255, which is 20 percent, and
// outlined with the full tint.
QPushButton* chip(QWidget* parent, const QString& text, bool selected, const QColor& tint, const QIcon& icon = {}) {
  auto* button = new QPushButton(plain(text), parent);
  button->setObjectName(QStringLiteral("filterChip"));
  button->setCheckable(true);
  button->setChecked(selected);
  button->setIcon(icon);
  button->setIconSize(QSize(10, 10));
  const auto& scheme = AppTheme::current().scheme;
  const QColor outline = withAlpha(scheme.onSurface, 40);
  button->setStyleSheet(
      QStringLiteral("QPushButton{border:1px solid %1;border-radius:14px;padding:3px 10px;background:transparent;}"
                     "QPushButton:checked{background:%2;border-color:%3;}")
          .arg(cssColor(outline.rgba()), cssColor(QColor(tint.red(), tint.green(), tint.blue(), 51).rgba()),
               cssColor(tint.rgba())));
  return button;
}

// The tip wraps over at most three lines inside the sidebar's width; a button's text cannot.
// Its bulb is drawn in the left margin: as an emoji it loaded a colour font of several
// megabytes before the first frame.
class TipLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // A plain label has no clicked signal; this is called on a left release inside the label, and an
  // empty function is skipped.
  std::function<void()> onClick;
  // The owner adds both to the label's left margin, and paintEvent() subtracts them again to place
  // the bulb, so the two sides must use the same numbers.
  static constexpr int kBulbSize = 14, kBulbGap = 4;

  void setBulbColor(const QColor& color) {
    // Rendered for the screen's pixel ratio at the time of the call; until the first call there is
    // no bulb and paintEvent() draws the text alone.
    _bulb = shellPixmap(ShellIcon::Bulb, color, kBulbSize, devicePixelRatioF());
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QLabel::paintEvent(event);
    if (_bulb.isNull()) return;
    QPainter p(this);
    const QMargins m = contentsMargins();
    // Centres the bulb on the first line of text, not on the whole label: with a top margin of 8
    // and a font height of 18, y is 8 + (18 - 14) / 2 = 10.
    const int y = m.top() + (fontMetrics().height() - kBulbSize) / 2;
    p.drawPixmap(m.left() - kBulbSize - kBulbGap, y, _bulb);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) onClick();
    QLabel::mouseReleaseEvent(event);
  }

 private:
  QPixmap _bulb;
};

}  // namespace

// ---- the list ----

SidebarChatListView::SidebarChatListView(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("sidebarChatList"));
  _delegate = new SidebarChatRowDelegate(this);
  setItemDelegate(_delegate);
  // Without tracking, move events arrive only while a button is held, and the hovered row would
  // not follow the pointer.
  setMouseTracking(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSelectionMode(QAbstractItemView::NoSelection);
  // Reached by Tab: the arrows move between chats, Enter opens one, the menu key offers
  // its options.
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover, true);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // A press held for 500 ms asks for the chat's options. mousePressEvent() starts the timer and
  // mouseReleaseEvent() stops it, so a shorter press stays a tap.
  _longPress = new QTimer(this);
  _longPress->setSingleShot(true);
  _longPress->setInterval(500);
  connect(_longPress, &QTimer::timeout, this, [this]() {
    if (!_pressed.isValid()) return;
    const QString uuid = _pressed.data(SidebarChatListModel::UuidRole).toString();
    if (uuid.isEmpty()) return;
    // Tells the release that follows that this press has been used, so it does not open the chat
    // as well.
    _longPressFired = true;
    Q_EMIT optionsRequested(uuid, true);
  });
}

// Adds up the row heights and fixes the widget to the sum. It must run again after the rows
// change, as refreshList() does.
void SidebarChatListView::fitHeight() {
  // The host scrolls the whole sidebar, so the list is as tall as its rows.
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  int height = 0;
  if (auto* m = model()) {
    // The first chat row is measured and its height used for the others, so chat rows must all be
    // equally tall; other kinds are measured one by one. One header of 24 and three chats of 40
    // give 144, and 146 with the two spare pixels.
    int chatHeight = -1;
    for (int row = 0; row < m->rowCount(); ++row) {
      const QModelIndex index = m->index(row, 0);
      const bool chatRow = index.data(SidebarChatListModel::KindRole).toInt() == int(SidebarListItem::Kind::Chat);
      if (chatRow && chatHeight >= 0) {
        height += chatHeight;
        continue;
      }
      const int h = _delegate->sizeHint(option, index).height();
      if (chatRow) chatHeight = h;
      height += h;
    }
  }
  _height = height + 2;
  setFixedHeight(_height);
}

// The height is the one fitHeight() stored last; the width is a mere suggestion.
QSize SidebarChatListView::sizeHint() const { return QSize(200, _height); }

// Mouse moves arrive constantly, so an unchanged row returns before the repaint. The delegate's
// copy also decides on release whether the options button can be hit, and the session's copy
// shares the hovered chat with other code. An empty uuid means that no chat is hovered.
void SidebarChatListView::setHovered(const QString& uuid) {
  if (_delegate->hoveredUuid == uuid) return;
  _delegate->hoveredUuid = uuid;
  session().sidebarHoveredChatUuid = uuid;
  viewport()->update();
}

void SidebarChatListView::mouseMoveEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  setHovered(index.isValid() ? index.data(SidebarChatListModel::UuidRole).toString() : QString());
  QListView::mouseMoveEvent(event);
}

void SidebarChatListView::leaveEvent(QEvent* event) {
  setHovered(QString());
  QListView::leaveEvent(event);
}

void SidebarChatListView::contextMenuEvent(QContextMenuEvent* event) {
  // The menu opens at the pointer for a mouse click. From the keyboard it belongs to the current
  // row and opens at its lower edge, 24 pixels in from the side where reading starts. Rows without
  // a uuid are no chats and get no menu.
  QModelIndex index;
  QPoint at;
  if (event->reason() == QContextMenuEvent::Mouse) {
    at = event->pos();  // a click arrives through the viewport, in its coordinates
    index = indexAt(at);
  } else {
    index = currentIndex();
    const QRect r = visualRect(index);
    at = QPoint(layoutDirection() == Qt::RightToLeft ? r.right() - 24 : r.left() + 24, r.bottom());
  }
  const QString uuid = index.isValid() ? index.data(SidebarChatListModel::UuidRole).toString() : QString();
  if (uuid.isEmpty()) return;
  event->accept();
  Q_EMIT menuRequested(uuid, viewport()->mapToGlobal(at));
}

// Makes the row of the given chat current, or the first chat when the uuid is empty or no longer
// listed. Rows without a uuid are passed over, so a header does not become current here, and a
// list without chats is left as it is.
void SidebarChatListView::makeCurrent(const QString& uuid) {
  if (!model()) return;
  QModelIndex first;
  for (int row = 0; row < model()->rowCount(); ++row) {
    const QModelIndex index = model()->index(row, 0);
    const QString rowUuid = index.data(SidebarChatListModel::UuidRole).toString();
    if (rowUuid.isEmpty()) continue;
    if (!first.isValid()) first = index;
    if (!uuid.isEmpty() && rowUuid == uuid) {
      setCurrentIndex(index);
      return;
    }
  }
  if (first.isValid()) setCurrentIndex(first);
}

void SidebarChatListView::setModel(QAbstractItemModel* model) {
  // The base class connects its own reset handling first, and slots run in the order they were
  // connected, so the modelReset handler below sees the view after it has dropped its old current
  // index.
  QListView::setModel(model);
  if (!model) return;
  // A refresh resets the rows: the keyboard keeps its current chat while the list has the focus.
  connect(model, &QAbstractItemModel::modelAboutToBeReset, this,
          [this]() { _currentBeforeReset = currentIndex().data(SidebarChatListModel::UuidRole).toString(); });
  connect(model, &QAbstractItemModel::modelReset, this, [this]() {
    // Without the focus nothing is restored; focusInEvent() chooses a row when the focus comes.
    if (hasFocus() && !currentIndex().isValid()) makeCurrent(_currentBeforeReset);
  });
}

void SidebarChatListView::focusInEvent(QFocusEvent* event) {
  // The first chat is the current one when the list is reached by the keyboard.
  if (!currentIndex().isValid()) makeCurrent(QString());
  // Comes second because the base class, finding no current row, would pick one itself, and that
  // could be a row that is not a chat.
  QListView::focusInEvent(event);
}

void SidebarChatListView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
      currentIndex().isValid()) {
    // Sent for rows of every kind; the receiver sorts them, so the same keys also work on the
    // "show all" row.
    Q_EMIT rowTapped(currentIndex());
    return;
  }
  // The keypad's Delete (number lock off) is the same key.
  if (event->key() == Qt::Key_Delete && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
      currentIndex().isValid()) {
    // On a row without a uuid the key falls through to the base class.
    const QString uuid = currentIndex().data(SidebarChatListModel::UuidRole).toString();
    if (!uuid.isEmpty()) {
      Q_EMIT deleteRequested(uuid);
      return;
    }
  }
  QListView::keyPressEvent(event);
}

void SidebarChatListView::mousePressEvent(QMouseEvent* event) {
  // Remembered so that the release can check it ends on the row where the press began.
  _pressed = indexAt(event->position().toPoint());
  _longPressFired = false;
  // The long press exists only where the desktop feature is off; elsewhere the row's button and
  // the context menu lead to the options.
  if (event->button() == Qt::LeftButton && _pressed.isValid() && !desktopFeature()) _longPress->start();
  QListView::mousePressEvent(event);
}

void SidebarChatListView::mouseReleaseEvent(QMouseEvent* event) {
  // Stopped before anything else, so the options cannot open once the button is up.
  _longPress->stop();
  const QModelIndex index = indexAt(event->position().toPoint());
  QListView::mouseReleaseEvent(event);
  // A tap is a left press and release on one row. Releasing over another row cancels it, and a
  // long press that has fired has already had its effect.
  if (event->button() != Qt::LeftButton || !index.isValid() || index != _pressed || _longPressFired) return;
  const QString uuid = index.data(SidebarChatListModel::UuidRole).toString();
  QRect button = SidebarChatRowDelegate::optionsRect(visualRect(index));
  // In a right-to-left layout the button sits at the other end, 8 pixels from the row's left edge.
  if (layoutDirection() == Qt::RightToLeft) button.moveLeft(visualRect(index).left() + 8);
  // The button counts only on the hovered chat, and its target is 4 pixels larger on each side
  // than its rectangle. A hit asks for the options and returns, so the chat is not opened too.
  if (_delegate->optionsButton && !uuid.isEmpty() && uuid == _delegate->hoveredUuid &&
      button.adjusted(-4, -4, 4, 4).contains(event->position().toPoint())) {
    Q_EMIT optionsRequested(uuid, false);
    return;
  }
  Q_EMIT rowTapped(index);
}

// ---- the head's entries ----

SidebarEntry::SidebarEntry(QWidget* parent) : QPushButton(parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  // The width hint is ignored, so a long label cannot widen the sidebar; fit() cuts the label
  // instead.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// Keeps the full label apart from the button's text, which may be cut. Screen readers get the full
// one.
void SidebarEntry::setLabel(const QString& label) {
  _label = label;
  setAccessibleName(label);
  fit();
}

// Asks the style for the area inside padding and border, so the result follows the current style
// sheet.
QRect SidebarEntry::contentsBox() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  return style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
}

// Gives the rectangle the visible label covers. The icon and its gap are taken from the side where
// reading starts, then a box as wide as the text is placed there; visualRect() mirrors it for
// right-to-left layouts. A doubled "&" is drawn as one character, so it is measured as one.
QRect SidebarEntry::labelRect() const {
  QRect box = contentsBox();
  if (!icon().isNull()) {
    const int taken = iconSize().width() + kIconGap;
    if (isRightToLeft())
      box.setRight(box.right() - taken);
    else
      box.setLeft(box.left() + taken);
  }
  const int width =
      std::min(box.width(), fontMetrics().horizontalAdvance(text().replace(QStringLiteral("&&"), QStringLiteral("&"))));
  return QStyle::visualRect(layoutDirection(), box, QRect(box.left(), box.top(), width, box.height()));
}

QSize SidebarEntry::minimumSizeHint() const {
  // Any width: the label is cut to what the sidebar gives.
  return QSize(contentsRect().width() - contentsBox().width() + iconSize().width(), sizeHint().height());
}

// Cuts the label to the present room. It runs after a new label, a resize and a change of style,
// font or direction, and starts from `_label` each time, so a label that was cut grows back when
// there is room.
void SidebarEntry::fit() {
  // Applies a pending style sheet first; otherwise the padding measured next would be the old one.
  ensurePolished();
  int room = contentsBox().width();
  if (!icon().isNull()) room -= iconSize().width() + kIconGap;
  const QString shown = fontMetrics().elidedText(_label, Qt::ElideRight, std::max(0, room));
  // Doubled after the cut: done before, the extra "&" would take room and the cut could split a
  // pair.
  const QString text = plain(shown);
  // Setting a button's text asks for a new layout even from within a resize, so an unchanged text
  // is left alone.
  if (text != QPushButton::text()) QPushButton::setText(text);
  // The tooltip carries the full label only while the visible one is cut.
  const QString tip = shown == _label ? QString() : _label;
  if (toolTip() != tip) setToolTip(tip);
}

void SidebarEntry::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  fit();
}

void SidebarEntry::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  // A new style sheet or font changes the room and the width of the label.
  if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange ||
      event->type() == QEvent::LayoutDirectionChange)
    fit();
}

// ---- the sidebar ----

SidebarView::SidebarView(QWidget* parent) : QWidget(parent), _tipIndex(int(QRandomGenerator::global()->bounded(5))) {
  setObjectName(QStringLiteral("sidebarView"));
  _column = new QVBoxLayout(this);
  _column->setContentsMargins(0, 4, 0, 8);
  _column->setSpacing(0);
  // The head comes first because it fills the column from the top, and the list and the stretch go
  // below it. refresh() stands last in this constructor as it touches the head's widgets, the
  // model and the list.
  buildHead();
  _model = new SidebarChatListModel(this);
  _list = new SidebarChatListView(this);
  _list->setModel(_model);
  _column->addWidget(_list);
  _column->addStretch(1);
  connect(_list, &SidebarChatListView::rowTapped, this, &SidebarView::onRowTapped);
  connect(_list, &SidebarChatListView::optionsRequested, this, [this](const QString& uuid, bool longPress) {
    ChatItemHost host{this, refreshMain, {}};
    // A long press opens the options sheet, while the row's button opens the item options; both
    // act on the same chat and are detached, so the handler returns at once.
    if (longPress) {
      lightHaptic();
      platform::detach(showChatOptionsSheet(host, uuid), "chat options");
      return;
    }
    // The drawer closes first where the list sits in it.
    if (!desktopLayoutRequired(this)) host.closeDrawer = closeDrawer;
    platform::detach(showChatItemOptions(host, uuid), "chat item options");
  });
  connect(_list, &SidebarChatListView::menuRequested, this, [this](const QString& uuid, const QPoint& at) {
    popupChatItemMenu(ChatItemHost{this, refreshMain, {}}, uuid, at);
  });
  // The same question as the menu's "Delete…".
  connect(_list, &SidebarChatListView::deleteRequested, this, [this](const QString& uuid) {
    platform::detach(deleteChatDialog(this, refreshMain, uuid, {}), "delete chat");
  });
  refresh();
}

// Appends to the column, so entries appear in the order they are made. The entry is blank at
// first: a new one also needs an icon, a style and a label in retext().
SidebarEntry* SidebarView::navEntry(const QString& name) {
  auto* entry = new SidebarEntry(this);
  entry->setObjectName(name);
  _column->addWidget(entry);
  return entry;
}

// Creates the widgets above the list and connects them, with hardly any text or colour; retext()
// supplies those, so a change of language or theme needs no rebuilding.
void SidebarView::buildHead() {
  _divider = new QWidget(this);
  _divider->setFixedHeight(1);
  _column->addWidget(_divider);
  _search = new QLineEdit(this);
  _search->setObjectName(QStringLiteral("sidebarSearch"));
  _search->setClearButtonEnabled(true);
  auto* searchBox = new QWidget(this);
  auto* searchRow = new QHBoxLayout(searchBox);
  searchRow->setContentsMargins(10, 6, 10, 0);
  searchRow->addWidget(_search);
  _column->addWidget(searchBox);
  _column->addSpacing(4);
  connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Typing refreshes the list alone and not the main screen. The query is stored in lower case,
    // and refresh() relies on that when it compares it with the field.
    session().sidebarSearchQuery = text.toLower();
    refreshList();
  });
  _searchInMessages = navEntry(QStringLiteral("sidebarSearchInMessages"));
  connect(_searchInMessages, &SidebarEntry::clicked, this, [this]() {
    lightHaptic();
    platform::detach(showMessageSearch(), "message search");
  });
  _column->addSpacing(4);
  // An empty holder with a layout; rebuildFilters() puts the chips in and hides it when there is
  // nothing to show.
  _folderRow = new QWidget(this);
  _folderRow->setLayout(new QVBoxLayout);
  _folderRow->layout()->setContentsMargins(0, 0, 0, 8);
  _column->addWidget(_folderRow);
  _tagRow = new QWidget(this);
  _tagRow->setLayout(new QVBoxLayout);
  _tagRow->layout()->setContentsMargins(0, 0, 0, 8);
  _column->addWidget(_tagRow);
  _newChat = navEntry(QStringLiteral("sidebarNewChat"));
  connect(_newChat, &QPushButton::clicked, this, &SidebarView::newChat);
  _settings = navEntry(QStringLiteral("sidebarSettings"));
  connect(_settings, &QPushButton::clicked, this, [this]() {
    lightHaptic();
    // The drawer closes before the target opens, and only outside the desktop layout; the callback
    // is optional. The entries below follow the same pattern.
    if (!desktopLayout(this) && closeDrawer) closeDrawer();
    if (openSettings) openSettings();
    // The tip shows where the person now looks: in the settings where they opened as a dialog
    // over this window, whose bar behind it could be neither read nor answered.
    QWidget* where = this;
    // Looks only at dialogs that are direct children of the window. If several visible modal ones
    // are found the last wins, and if there is none the tip stays with the sidebar.
    for (auto* dialog : window()->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
      if (dialog->isVisible() && dialog->isModal()) where = dialog;
    platform::detach(CoachmarkTriggers::instance().onSettingsVisit(where), "settings tip");
  });
  _folders = navEntry(QStringLiteral("sidebarFolders"));
  connect(_folders, &QPushButton::clicked, this, [this]() {
    lightHaptic();
    if (!desktopLayout(this) && closeDrawer) closeDrawer();
    // Passed to the coroutine as a parameter because parameters are copied into its frame. A
    // captured value would live in the temporary lambda, which is gone by the time the coroutine
    // resumes.
    QPointer<SidebarView> self(this);
    platform::detach(
        [](QPointer<SidebarView> self) -> QCoro::Task<> {
          SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenChatFolders(); };
          auto shown = showDesktopScreenDialog(self, builder);
          co_await std::move(shown);
          // Folders may have been changed in the dialog, so the screen is refreshed and the folder
          // chips are compared again.
          if (self) refreshMain();
        }(self),
        "chat folders");
  });
  _knowledgeBases = navEntry(QStringLiteral("sidebarKnowledgeBases"));
  connect(_knowledgeBases, &QPushButton::clicked, this, [this]() {
    lightHaptic();
    if (!desktopLayout(this) && closeDrawer) closeDrawer();
    platform::detach(openKnowledgeBases(this), "knowledge bases");
  });
  _characters = navEntry(QStringLiteral("sidebarCharacters"));
  connect(_characters, &QPushButton::clicked, this, [this]() {
    lightHaptic();
    if (!desktopLayout(this) && closeDrawer) closeDrawer();
    platform::detach(openCharactersScreen(this), "characters");
  });
  _notes = navEntry(QStringLiteral("sidebarNotes"));
  connect(_notes, &QPushButton::clicked, this, [this]() {
    lightHaptic();
    if (!desktopLayout(this) && closeDrawer) closeDrawer();
    platform::detach(openNotesScreen(this), "voice notes");
  });
  _wiki = navEntry(QStringLiteral("sidebarWiki"));
  connect(_wiki, &QPushButton::clicked, this, [this]() {
    lightHaptic();
    if (!desktopLayout(this) && closeDrawer) closeDrawer();
    platform::detach(openWikiScreen(this), "wiki");
  });
  _radio = navEntry(QStringLiteral("sidebarRadio"));
  connect(_radio, &QPushButton::clicked, this, [this]() {
    lightHaptic();
    if (!desktopLayout(this) && closeDrawer) closeDrawer();
    openRadio();
  });
  _imageStudio = navEntry(QStringLiteral("sidebarImageStudio"));
  connect(_imageStudio, &QPushButton::clicked, this, [this]() {
    lightHaptic();
    if (!desktopLayout(this) && closeDrawer) closeDrawer();
    openImageStudio();
  });
  _tasks = navEntry(QStringLiteral("tasksAgent"));
  connect(_tasks, &QPushButton::clicked, this, [this]() {
    lightHaptic();
    if (!desktopLayout(this) && closeDrawer) closeDrawer();
    platform::detach(openTasksScreen(this), "agent tasks");
  });
  _miniApps = navEntry(QStringLiteral("sidebarMiniApps"));
  connect(_miniApps, &QPushButton::clicked, this, [this]() {
    lightHaptic();
    if (!desktopLayout(this) && closeDrawer) closeDrawer();
    // Pages take the theme's own roles, which the palette does not all carry.
    miniAppThemeColours = []() {
      // The scheme is read when the function is called and not when it is assigned, so a later
      // theme reaches pages that ask afterwards. The colours are matched by position and must keep
      // the order of the struct's fields.
      const auto& s = AppTheme::current().scheme;
      const auto c = [](QRgb rgb) { return QColor::fromRgba(rgb); };
      return MiniAppThemeColours{c(s.primary),
                                 c(s.surface),
                                 c(s.outlineVariant),
                                 c(s.onPrimary),
                                 c(s.surfaceContainerHigh),
                                 c(s.surfaceContainerHighest),
                                 c(s.onSurface),
                                 c(s.onSurfaceVariant)};
    };
    platform::detach(openMiniAppsScreen(this), "mini apps");
  });
  auto* line = new QWidget(this);
  line->setObjectName(QStringLiteral("sidebarListDivider"));
  line->setFixedHeight(1);
  _column->addSpacing(4);
  _column->addWidget(line);
  _column->addSpacing(4);
  _noChats = new QLabel(this);
  _noChats->setObjectName(QStringLiteral("sidebarNoChats"));
  _noChats->setContentsMargins(16, 8, 16, 8);
  _column->addWidget(_noChats);
  auto* tips = new TipLabel(this);
  tips->setObjectName(QStringLiteral("sidebarTips"));
  tips->setWordWrap(true);
  tips->setTextFormat(Qt::PlainText);
  tips->setCursor(Qt::PointingHandCursor);
  // The text starts at 16 + 14 + 4 = 34 pixels, which leaves the bulb its place at 16.
  tips->setContentsMargins(16 + TipLabel::kBulbSize + TipLabel::kBulbGap, 8, 16, 8);
  tips->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  tips->onClick = [this]() {
    lightHaptic();
    // Draws again until the number differs from the shown one, so a click always changes the tip.
    // The bound of 5 must match the array in retext() and the first draw in the constructor; with
    // a single tip this loop would not end.
    int next = _tipIndex;
    while (next == _tipIndex) next = int(QRandomGenerator::global()->bounded(5));
    _tipIndex = next;
    retext();
  };
  _tips = tips;
  _column->addWidget(_tips);
}

// Sets the head's texts, colours, icons and style sheets from the current language and theme. It
// reads `_wide`, so refresh() determines the layout before calling it. It also runs alone when a
// click picks another tip.
void SidebarView::retext() {
  const auto& l10n = AppLocalizations::current();
  const auto& scheme = AppTheme::current().scheme;
  const QColor muted = secondaryTextColor(AppTheme::current());
  const QColor primary = QColor::fromRgba(scheme.primary);
  _search->setPlaceholderText(l10n.drawerSearchChatsHint());
  // Three entries depend on features that can be off. They are hidden, not removed, and are still
  // styled below, so they are ready if the feature comes on.
  _characters->setVisible(CharacterFeature::enabled());
  _radio->setVisible(RadioFeature::enabled());
  _imageStudio->setVisible(ImageStudioBackend::instance().featureEnabled());
  _tasks->setLabel(l10n.tasksAgent());
  _noChats->setText(QStringLiteral("?  ") + l10n.optionNoChatFound());
  const QString tips[] = {l10n.tip0(), l10n.tip1(), l10n.tip2(), l10n.tip3(), l10n.tip4()};
  QString tip = l10n.tipPrefix() + tips[_tipIndex];
  _tips->setText(tip);
  // Room for three lines plus the top and bottom margins of 8: with a line spacing of 18 that is
  // 70 pixels. The tooltip holds the whole tip in case it is cut.
  _tips->setMaximumHeight(3 * _tips->fontMetrics().lineSpacing() + 16);
  _tips->setToolTip(tip);
  // The places are text colour, font size in points and hover background. The narrow layout has
  // taller rows, with 9 pixels of vertical padding instead of 5.
  const QString rowStyle =
      _wide ? QStringLiteral(
                  "QPushButton{text-align:left;padding:5px 14px;color:%1;font-size:%2pt;background:transparent;"
                  "font-weight:500;border:none;}"
                  "QPushButton:hover{background:%3;border-radius:8px;}")
            : QStringLiteral(
                  "QPushButton{text-align:left;padding:9px 18px;color:%1;font-size:%2pt;background:transparent;"
                  "font-weight:500;border:none;}"
                  "QPushButton:hover{background:%3;border-radius:8px;}");
  const QString hover = cssColor(withAlpha(scheme.onSurface, 14).rgba());
  const QString size = _wide ? QStringLiteral("10") : QStringLiteral("11");
  // The navigation entries: one style, each with its icon, in the order they are listed.
  const QColor entryColor = _wide ? muted : QColor::fromRgba(scheme.onSurface);
  const std::pair<SidebarEntry*, ShellIcon> entries[] = {
      {_settings, ShellIcon::Settings}, {_folders, ShellIcon::Folder},      {_knowledgeBases, ShellIcon::Book},
      {_characters, ShellIcon::Person}, {_notes, ShellIcon::Microphone},    {_wiki, ShellIcon::Page},
      {_radio, ShellIcon::Microphone},  {_imageStudio, ShellIcon::Sparkle}, {_tasks, ShellIcon::Sparkle}};
  for (const auto& [entry, icon] : entries) {
    setSheet(entry, rowStyle.arg(cssColor(entryColor.rgba()), size, hover));
    entry->setIcon(shellIcon(icon, entryColor, 16));
    entry->setIconSize(QSize(16, 16));
  }
  // Styled apart from the table above because its icon comes from a function of its own and not
  // from the shell's icon set.
  setSheet(_miniApps, rowStyle.arg(cssColor(entryColor.rgba()), size, hover));
  _miniApps->setIcon(miniAppsIcon(entryColor, 16));
  _miniApps->setIconSize(QSize(16, 16));
  setSheet(
      _searchInMessages,
      QStringLiteral(
          "QPushButton{text-align:left;padding:2px 16px;color:%1;border:none;font-size:9.5pt;background:transparent;}")
          .arg(cssColor(primary.rgba())));
  // A drawn magnifier: the text symbol is in none of the usual interface fonts, and looking
  // for one that has it searched every installed font before the first frame.
  _searchInMessages->setIcon(shellIcon(ShellIcon::Search, primary, 12));
  _searchInMessages->setIconSize(QSize(12, 12));
  _newChat->setIcon(plusIcon(primary));
  _newChat->setIconSize(QSize(16, 16));
  // In the wide layout this is a filled button in the primary colour at alpha 22, and 40 under the
  // pointer. In the narrow one it looks like the other entries and only its icon keeps the primary
  // colour.
  setSheet(_newChat,
           _wide
               ? QStringLiteral("QPushButton{text-align:left;margin:6px 10px;padding:7px 10px;color:%1;font-weight:600;"
                                "background:%2;border:none;border-radius:10px;}QPushButton:hover{background:%3;}")
                     .arg(cssColor(primary.rgba()), cssColor(withAlpha(scheme.primary, 22).rgba()),
                          cssColor(withAlpha(scheme.primary, 40).rgba()))
               : rowStyle.arg(cssColor(scheme.onSurface), size, hover));
  // Labels last: each is cut to the room its style and icon leave.
  _searchInMessages->setLabel(l10n.drawerSearchInMessages());
  _newChat->setLabel(l10n.optionNewChat());
  _settings->setLabel(l10n.optionSettings());
  _folders->setLabel(l10n.drawerManageFolders());
  _knowledgeBases->setLabel(l10n.knowledgeBasesTitle());
  _characters->setLabel(l10n.drawerCharacters());
  _notes->setLabel(l10n.notesListSidebarEntry());
  _wiki->setLabel(l10n.wikiTitle());
  _radio->setLabel(l10n.shellRadio());
  _miniApps->setLabel(l10n.miniAppsTitle());
  _imageStudio->setLabel(l10n.shellImageStudio());
  setSheet(_noChats, QStringLiteral("color:%1;").arg(cssColor(muted.rgba())));
  setSheet(_tips, QStringLiteral("color:%1;background:transparent;").arg(cssColor(muted.rgba())));
  // The cast holds because buildHead() puts a TipLabel into `_tips`; another kind of label there
  // would break it.
  static_cast<TipLabel*>(_tips)->setBulbColor(muted);
  const QString faint = cssColor(withAlpha(scheme.onSurface, 13).rgba());
  setSheet(_divider, QStringLiteral("background:%1;").arg(faint));
  // This line has no member and is found by the name buildHead() gives it, so the two names must
  // stay equal.
  setSheet(findChild<QWidget*>(QStringLiteral("sidebarListDivider")), QStringLiteral("background:%1;").arg(faint));
  setSheet(_search,
           _wide ? QStringLiteral("QLineEdit{border:1px solid %1;border-radius:9px;padding:4px 8px;font-size:9.5pt;}")
                       .arg(cssColor(withAlpha(scheme.onSurface, 30).rgba()))
                 : QStringLiteral("QLineEdit{border:1px solid %1;border-radius:16px;padding:6px 12px;}")
                       .arg(cssColor(withAlpha(scheme.onSurface, 40).rgba())));
}

// Rebuilds the folder and tag chips from the stores and the session. All that decides their look
// is first joined into one key, and an unchanged key ends the call before a chip is touched. A new
// property shown on a chip has to go into the key too, or its change would not appear.
void SidebarView::rebuildFilters() {
  const auto& s = session();
  const auto& scheme = AppTheme::current().scheme;
  const QColor primary = QColor::fromRgba(scheme.primary);
  const QList<ChatFolder> folders = ChatFolderManager::getFolders();
  const QStringList mostUsed = ChatTagsManager::getMostUsedTags(6);
  // The chips are made again only when what they show changed: the main screen rebuilds
  // often while a reply streams.
  QStringList key{s.sidebarFolderFilter.value_or(QStringLiteral("-")), s.sidebarTagFilter.value_or(QStringLiteral("-")),
                  QString::number(scheme.primary)};
  for (const ChatFolder& folder : folders)
    key << folder.id << folder.name << folder.icon
        << QString::number(ChatFolderManager::getChatsInFolder(folder.id).size());
  // Marks where the folders end and the tags begin.
  key << QStringLiteral("|");
  for (const QString& tag : mostUsed) key << tag << QString::number(ChatTagsManager::getChatsWithTag(tag).size());
  // A control character as separator keeps neighbouring fields apart: "ab" and "c" give another
  // key than "a" and "bc".
  const QString joined = key.join(QChar(0x1f));
  if (joined == _filterKey) return;
  _filterKey = joined;
  for (QWidget* host : {_folderRow, _tagRow})
    while (auto* item = host->layout()->takeAt(0)) {
      // takeAt() hands over the layout item but not its widget, so both are deleted; the scroll
      // area takes its chips with it.
      delete item->widget();
      delete item;
    }
  _folderRow->setVisible(!folders.isEmpty());
  if (!folders.isEmpty()) {
    QHBoxLayout* row = nullptr;
    _folderRow->layout()->addWidget(chipRow(_folderRow, QStringLiteral("sidebarFolderChips"), &row));
    // Checked while no folder filter is set.
    auto* all = chip(_folderRow, AppLocalizations::current().sidebarAllChats(), !s.sidebarFolderFilter, primary);
    connect(all, &QPushButton::clicked, this, []() {
      lightHaptic();
      session().sidebarFolderFilter.reset();
      refreshMain();
    });
    row->addWidget(all);
    for (const ChatFolder& folder : folders) {
      const int count = int(ChatFolderManager::getChatsInFolder(folder.id).size());
      auto* c = chip(_folderRow, folder.icon + QLatin1Char(' ') + folder.name + QStringLiteral(" (%1)").arg(count),
                     s.sidebarFolderFilter == folder.id, primary);
      // The handler outlives the loop and the folder list, so it keeps its own copy of the id.
      const QString id = folder.id;
      connect(c, &QPushButton::clicked, this, [id](bool checked) {
        lightHaptic();
        // `checked` is the state after the click: clicking the active chip turns it off and
        // thereby removes the filter.
        if (checked)
          session().sidebarFolderFilter = id;
        else
          session().sidebarFolderFilter.reset();
        refreshMain();
      });
      row->addWidget(c);
    }
    row->addStretch();
  }
  // Tags that exist without being among the most used still show the row, which then holds at most
  // the chip that clears the filter.
  const bool anyTags = !mostUsed.isEmpty() || !ChatTagsManager::allTags().isEmpty();
  _tagRow->setVisible(anyTags);
  if (anyTags) {
    QHBoxLayout* row = nullptr;
    _tagRow->layout()->addWidget(chipRow(_tagRow, QStringLiteral("sidebarTagChips"), &row));
    if (s.sidebarTagFilter) {
      auto* clear = chip(_tagRow, AppLocalizations::current().sidebarClearTag(), false, primary);
      // Replaces the common name chip() gave it, so this one can be found by itself.
      clear->setObjectName(QStringLiteral("clearTagChip"));
      connect(clear, &QPushButton::clicked, this, []() {
        lightHaptic();
        session().sidebarTagFilter.reset();
        refreshMain();
      });
      row->addWidget(clear);
    }
    for (const QString& tag : mostUsed) {
      // The colour comes from the row delegate's own function, called with the same tag.
      const QColor color = SidebarChatRowDelegate::tagColor(tag, primary);
      const int count = int(ChatTagsManager::getChatsWithTag(tag).size());
      auto* c = chip(_tagRow, QLatin1Char('#') + tag + QStringLiteral(" (%1)").arg(count), s.sidebarTagFilter == tag,
                     color, dotIcon(color, 5));
      connect(c, &QPushButton::clicked, this, [tag](bool checked) {
        lightHaptic();
        if (checked)
          session().sidebarTagFilter = tag;
        else
          session().sidebarTagFilter.reset();
        refreshMain();
      });
      row->addWidget(c);
    }
    row->addStretch();
  }
}

// Brings the whole sidebar in line with the session, the stores, the theme and the language. The
// layout is determined first because retext() and refreshList() both read it.
void SidebarView::refresh() {
  _wide = desktopLayoutRequired(this);
  _divider->setVisible(!desktopLayoutNotRequired(this));
  // A reopened drawer shows an empty field while an earlier query still filters: the clear
  // button stays for it.
  if (_search->text().toLower() != session().sidebarSearchQuery) {
    // Without the block, setText() would store the query again and refresh the list an extra time.
    // The comparison ignores case, so "Foo" in the field matches a stored "foo" and the text keeps
    // the case it was typed in.
    const QSignalBlocker block(_search);
    _search->setText(session().sidebarSearchQuery);
  }
  rebuildFilters();
  // The first test short-circuits the second, so the list store is not asked for its count while
  // nothing has been stored.
  const bool noChats = ChatListStore::nothingStoredYet() || ChatListStore::instance().count() == 0;
  _noChats->setVisible(noChats);
  // Tips are shown only beside the "no chats" line, and a missing preference counts as on.
  _tips->setVisible(noChats && prefs().getBool(QStringLiteral("tips"), true));
  retext();
  refreshList();
}

// The delegate gets its settings first, since fitHeight() asks it for row sizes. Then the rows are
// filtered, the height is fitted to them, and a repaint shows a new current chat even where the
// rows stayed the same.
void SidebarView::refreshList() {
  auto* delegate = _list->rowDelegate();
  delegate->wide = _wide;
  delegate->optionsButton = desktopFeature();
  delegate->currentUuid = session().currentChatUuid.value_or(QString());
  _model->refresh(currentFilter());
  _list->fitHeight();
  _list->viewport()->update();
}

void SidebarView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

// Makes a stored chat the open one. It returns false while a reply is running or when loading
// fails, and the session fields below change only after a successful load, so a refused switch
// leaves them on the old chat.
bool SidebarView::openChat(const QString& uuid) {
  auto& s = session();
  // Switching chats under a streaming reply would let the reply land in the other chat.
  if (!s.replyIdle) return false;
  if (!loadChat(uuid)) return false;
  s.currentChatUuid = uuid;
  s.extraContextTokens = 0;
  // The thinking switch is remembered per chat; a chat without a stored value takes the default.
  s.chatThinkingEnabled = prefs().getBool(thinkingEnabledKey(uuid), defaultThinkingEnabled());
  refreshMain();
  return true;
}

// Handles taps and the Enter and Space keys alike, as both arrive through the same signal. Headers
// and other rows that are neither a chat nor "show all" do nothing.
void SidebarView::onRowTapped(const QModelIndex& index) {
  const auto kind = SidebarListItem::Kind(index.data(SidebarChatListModel::KindRole).toInt());
  if (kind == SidebarListItem::Kind::ShowAll) {
    lightHaptic();
    platform::detach(showAllChats(), "chat history");
    return;
  }
  if (kind != SidebarListItem::Kind::Chat) return;
  lightHaptic();
  if (!desktopLayoutRequired(this) && closeDrawer) closeDrawer();
  const QString uuid = index.data(SidebarChatListModel::UuidRole).toString();
  // The drawer has closed by now even if no switch follows, as for a tap on the chat that is
  // already open.
  if (uuid.isEmpty() || !session().replyIdle || session().currentChatUuid == uuid) return;
  openChat(uuid);
}

// Shows the search over all messages and opens the picked chat once the surface has closed. The
// choice travels in a shared string, since the sheet's callback and this coroutine both need it;
// it stays empty when the sheet is dismissed.
QCoro::Task<> SidebarView::showMessageSearch() {
  QPointer<SidebarView> self(this);
  auto picked = std::make_shared<QString>();
  SurfaceBuilder builder = [picked](QDialog* surface) -> QWidget* {
    auto* sheet = new ChatSearchSheet([picked](const QString& uuid) { *picked = uuid; });
    QObject::connect(sheet, &ChatSearchSheet::closeRequested, surface, [surface]() { closeSurface(surface, {}); });
    sheet->setMinimumSize(420, 420);
    surface->resize(460, 560);
    surface->setMinimumSize(440, 440);
    return sheet;
  };
  auto shown = showDesktopSheetOrDialog(this, builder);
  co_await std::move(shown);
  if (!self || picked->isEmpty()) co_return;
  if (!self->openChat(*picked))
    showSnackBarIfPossible(self, SnackBar{AppLocalizations::current().sidebarWaitForReply(), 4000, {}, {}});
}

// Pushes the history screen as a page and waits for its result. The screen pops itself with the
// chosen uuid, while leaving it without a choice gives an invalid or empty value and changes
// nothing.
QCoro::Task<> SidebarView::showAllChats() {
  QPointer<SidebarView> self(this);
  SurfaceBuilder builder = [](QDialog*) -> QWidget* {
    auto* screen = new ScreenChatHistory();
    QPointer<ScreenChatHistory> guard(screen);
    QObject::connect(screen, &ScreenChatHistory::chatChosen, screen, [guard](const QString& uuid) {
      if (guard) Navigator::of(guard).pop(uuid);
    });
    return screen;
  };
  auto pushed = Navigator::of(this).push(builder);
  const QVariant chosen = co_await std::move(pushed);
  if (!self || !chosen.isValid() || chosen.toString().isEmpty()) co_return;
  if (!self->openChat(chosen.toString())) {
    showSnackBarIfPossible(self, SnackBar{AppLocalizations::current().sidebarWaitForReply(), 4000, {}, {}});
    co_return;
  }
  // Closed only after the chat has opened; a refused switch leaves the drawer as it was, with the
  // message shown.
  if (!desktopLayoutRequired(self.data()) && self->closeDrawer) self->closeDrawer();
}

void SidebarView::openRadio() {
  auto& s = session();
  // The desktop shell shows the radio in its main area; other layouts open it as a page.
  if (desktopShellActive(this)) {
    // Radio and studio share the main area, so opening one clears the other's flag before the
    // refresh.
    s.imageStudioOpen = false;
    s.radioOpen = true;
    refreshMain();
    return;
  }
  SurfaceBuilder builder = [](QDialog*) -> QWidget* {
    auto* pane = new RadioPane(false);
    // The callback is stored in the pane it captures, so it cannot outlive it.
    pane->onClose = [pane]() { Navigator::of(pane).pop(); };
    return pane;
  };
  platform::detach(
      [](QPointer<SidebarView> self, SurfaceBuilder builder) -> QCoro::Task<> {
        auto pushed = Navigator::of(self).push(std::move(builder));
        co_await std::move(pushed);
      }(QPointer<SidebarView>(this), std::move(builder)),
      "radio page");
}

void SidebarView::openImageStudio() {
  auto& s = session();
  // The desktop shell shows the studio in its main area; other layouts open it as a page.
  if (desktopShellActive(this)) {
    s.radioOpen = false;
    s.imageStudioOpen = true;
    refreshMain();
    return;
  }
  // As a page the studio leaves the session's flags alone.
  ScreenImageStudio::openAsPage(this, QString());
}

// Starts an empty chat and returns the main area to it by closing radio and studio. The refresh
// comes last, so the screen sees all the changes at once.
void SidebarView::newChat() {
  lightHaptic();
  if (!desktopLayout(this) && closeDrawer) closeDrawer();
  auto& s = session();
  // A running reply blocks a new chat only when a model is selected; the drawer has closed by then
  // either way.
  if (!s.replyIdle && s.currentModelName) return;
  startNewChat();
  s.imageStudioOpen = false;
  s.radioOpen = false;
  FirebaseAnalyticsManager::instance().logNewChat();
  s.selectedSuggestionCategory.reset();
  refreshMain();
}

// ---- the footer ----

SidebarFooter::SidebarFooter(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("sidebarFooter"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(0);
  _help = new QPushButton(this);
  _help->setObjectName(QStringLiteral("sidebarHelp"));
  _help->setFlat(true);
  _help->setCursor(Qt::PointingHandCursor);
  column->addWidget(_help);
  auto* line = new QWidget(this);
  line->setObjectName(QStringLiteral("sidebarFooterDivider"));
  line->setFixedHeight(1);
  column->addWidget(line);
  connect(_help, &QPushButton::clicked, this, [this]() {
    lightHaptic();
    if (openHelp) openHelp();
  });
  // Sets the texts and colours, so the button and the divider must both exist by now.
  refresh();
}

// Applies text, colours and margins again; it is also run on a change of language. The button
// brings 12 pixels of padding itself, so the layout adds the rest: 17 - 12 = 5 in the wide layout
// and 0 in the narrow one, which puts the text at 17 or 12.
void SidebarFooter::refresh() {
  const auto& scheme = AppTheme::current().scheme;
  const int inset = desktopLayoutRequired(this) ? 17 : 12;
  layout()->setContentsMargins(inset - 12, 4, inset - 12, 4);
  _help->setText(QStringLiteral("?  ") + plain(AppLocalizations::current().drawerHelpSupport()));
  _help->setStyleSheet(
      QStringLiteral("QPushButton{text-align:left;padding:8px 12px;border:none;color:%1;background:transparent;}"
                     "QPushButton:hover{background:%2;border-radius:8px;}")
          .arg(cssColor(secondaryTextColor(AppTheme::current()).rgba()),
               cssColor(withAlpha(scheme.onSurface, 14).rgba())));
  // Found by the name the constructor gives it, so the two must stay equal.
  findChild<QWidget*>(QStringLiteral("sidebarFooterDivider"))
      ->setStyleSheet(QStringLiteral("background:%1;").arg(cssColor(withAlpha(scheme.onSurface, 13).rgba())));
}

void SidebarFooter::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

}  // namespace corvelle::app
