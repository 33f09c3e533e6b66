/*
 * Turns the chat store into the sidebar's rows, serves their data on demand and paints them. A
 * refresh builds a new row list, compares it with the one shown, and either resets the model or
 * reports single rows. When a view asks for a role, titles come from the store's summaries, while
 * previews, folders and tags go through two caches that fill on first use. Rows hold positions in
 * the store, so a refresh has to follow a change of the store before the rows are read again. The
 * delegate draws from these roles, its own current and hovered uuids, and the character bound to a
 * chat.
 */
#include "chat_store/ui/sidebar_chat_list_model.h"

#include "characters/character_manager.h"
#include "characters/ui/character_avatar.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_folder_manager.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_tags_manager.h"
#include "chat_store/conversation_branch_manager.h"
#include "chat_store/ui/chat_store_texts.h"
#include "l10n/localization.h"
#include "platform/preferences.h"

#include <QApplication>
#include <QCache>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {
// One lookup serves all models. It is created empty on first use, and while it is empty
// OpenThreadRole answers false.
SidebarChatListModel::CharacterLookup& characterLookup() {
  static SidebarChatListModel::CharacterLookup lookup;
  return lookup;
}

// Rows repaint on every hover and scroll; a title or preview is elided once per font and
// width, not at each paint.
QString elidedOnce(const QFont& font, const QString& full, int width) {
  // Each text costs one unit, so up to 2048 are kept and the least recently used go first. The
  // cache is shared and has no lock: call this from the GUI thread only.
  static QCache<QString, QString> cache(2048);
  // No row is a thousand characters wide: the rest of a long text never shows.
  qsizetype head = std::min<qsizetype>(full.size(), 1000);
  // If unit 999 is the first half of a surrogate pair, its second half lies past the cut, so the
  // cut moves back to 999 units and no broken character is drawn.
  if (head < full.size() && full.at(head - 1).isHighSurrogate()) --head;
  const QString text = full.left(head) + (head < full.size() ? QStringLiteral("…") : QString());
  // Font and width belong to the key because both change where the text is cut; resizing the
  // sidebar therefore adds new entries.
  const QString key = font.key() + u'|' + QString::number(width) + u'|' + text;
  // Returned as a copy, because the cache owns the string and may delete it at a later insert.
  if (const QString* hit = cache.object(key)) return *hit;
  const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, width);
  cache.insert(key, new QString(shown));
  return shown;
}

// Fonts set in pixels by the style sheet have no point size.
QFont scaled(const QFont& font, double factor) {
  QFont f = font;
  // A font sized in pixels reports a point size of -1, so it is scaled by pixels, rounded and held
  // at 8 or more: 9 px by 0.75 gives 7 and becomes 8.
  if (font.pointSizeF() > 0)
    f.setPointSizeF(font.pointSizeF() * factor);
  else if (font.pixelSize() > 0)
    f.setPixelSize(std::max(8, int(font.pixelSize() * factor + 0.5)));
  return f;
}

// One line in a rect, on the view's side, in the text's own direction: a Latin title in an
// Arabic window keeps its words and its ellipsis in order.
void drawTextLine(QPainter* p, const QRect& rect, const QString& text, bool rtlView) {
  // AlignAbsolute keeps left as left. Without it Qt swaps the sides for right-to-left text, and an
  // Arabic title in an English window would jump to the right edge.
  QTextOption option(Qt::AlignVCenter | Qt::AlignAbsolute | (rtlView ? Qt::AlignRight : Qt::AlignLeft));
  option.setTextDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  option.setWrapMode(QTextOption::NoWrap);
  p->drawText(QRectF(rect), text, option);
}

// Compares kind and slot in order, not revisions: a renamed chat in the same place still counts as
// the same, and refresh() reports just its row.
bool sameChats(const QList<SidebarListItem>& a, const QList<SidebarListItem>& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i)
    if (a.at(i).kind != b.at(i).kind || a.at(i).slot != b.at(i).slot) return false;
  return true;
}
}  // namespace

void SidebarChatListModel::setCharacterLookup(CharacterLookup lookup) { characterLookup() = std::move(lookup); }

void SidebarChatListModel::refresh(const SidebarChatFilter& filter, const QDateTime& now) {
  // Cleared before any early return, so folders and tags are read again even when the list itself
  // is not rebuilt.
  _side.clear();
  // A first start lists nothing: the store is created when the first chat is saved.
  if (ChatListStore::nothingStoredYet()) {
    // Forces a full build at the next refresh that finds a store, whatever its revision is.
    _built = false;
    if (!_items.isEmpty()) {
      beginResetModel();
      _items.clear();
      endResetModel();
    }
    return;
  }
  auto& store = ChatListStore::instance();
  // The main screen rebuilds while a reply streams: an unchanged list is not built again.
  // Folder and tag filters read assignments that change outside the store, so they always do.
  const bool same = _built && store.revision() == _builtRevision && filter.query == _builtFilter.query &&
                    !filter.folder && !filter.tag && !_builtFilter.folder && !_builtFilter.tag &&
                    now.date() == _builtDay;
  // Both the new and the last filter must be free of folder and tag, or leaving a folder would
  // keep showing its filtered list. The day counts too: a list built before midnight is built
  // again after it, even if the store has not changed.
  if (same) {
    // An empty list has no first or last row to name, so nothing is reported for it.
    if (!_items.isEmpty()) Q_EMIT dataChanged(index(0), index(int(_items.size()) - 1), {FolderIconRole, TagsRole});
    return;
  }
  _built = true;
  _builtRevision = store.revision();
  _builtFilter = filter;
  _builtDay = now.date();
  QList<SidebarListItem> next = _builder.build(store, filter, now);
  if (!sameChats(_items, next)) {
    beginResetModel();
    _items = std::move(next);
    endResetModel();
  } else {
    // The old rows are kept for the comparison below. sameChats() has already shown equal sizes,
    // so the same row number is valid in both lists.
    const QList<SidebarListItem> before = std::exchange(_items, std::move(next));
    for (int row = 0; row < _items.size(); ++row) {
      // A row is also reported when only its store position moved: revision 5 at index 3 and
      // revision 5 at index 4 count as a change.
      if (_items.at(row).revision == before.at(row).revision && _items.at(row).storeIndex == before.at(row).storeIndex)
        continue;
      const QModelIndex at = index(row);
      Q_EMIT dataChanged(at, at);
    }
    // Folders and tags may have changed without their entries: the rows repaint.
    if (!_items.isEmpty()) Q_EMIT dataChanged(index(0), index(int(_items.size()) - 1), {FolderIconRole, TagsRole});
  }
  // Entries that left the list take their previews with them.
  if (_entries.size() > 4 * std::max<qsizetype>(64, _items.size())) _entries.clear();
}

int SidebarChatListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : _items.size(); }

// Reads and decodes an entry once per revision. The reference points into the hash, which a later
// lookup may rearrange, so callers take the field they need at once. refresh() empties the hash
// when it grows past four times the row count, counting at least 64 rows: with 50 rows, at 257
// entries.
const SidebarChatListModel::EntryData& SidebarChatListModel::entryData(const SidebarListItem& item) const {
  EntryData& d = _entries[item.slot];
  if (d.revision == item.revision) return d;
  // Starting from a blank record keeps the old revision's flag from surviving when the new entry
  // has no messages. The revision is set before decoding, so an entry that fails to decode is not
  // tried again at each paint.
  d = EntryData{};
  d.revision = item.revision;
  // One read serves both the preview and the assistant flag, so asking for both roles costs a
  // single read.
  const QByteArray bytes = ChatListStore::instance().entryBytesAt(item.storeIndex);
  ++_entryReads;
  d.preview = chatPreview(bytes);
  try {
    if (auto entry = decodeJsonObject(bytes)) {
      auto messages = entry->find("messages");
      if (messages != entry->end()) d.lastFromAssistant = lastMessageIsFromAssistant(*messages);
    }
  } catch (const std::exception&) {
    // Messages of an unexpected shape leave the row without a dot instead of letting the exception
    // out into the view's painting.
    d.lastFromAssistant = false;
  }
  return d;
}

const SidebarChatListModel::SideData& SidebarChatListModel::sideData(const QString& uuid) const {
  SideData& d = _side[uuid];
  // A separate flag is needed because no folder and no tags are valid answers and cannot mean "not
  // read yet".
  if (d.loaded) return d;
  d.loaded = true;
  d.branch = ConversationBranchManager::isBranch(uuid);
  // A chat whose folder id matches no folder ends up with an empty icon, just like a chat in no
  // folder.
  if (auto folderId = ChatFolderManager::getFolderForChat(uuid))
    if (auto folder = ChatFolderManager::getFolderById(*folderId)) d.folderIcon = folder->icon;
  d.tags = ChatTagsManager::getTagsForChat(uuid);
  return d;
}

QVariant SidebarChatListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= _items.size()) return {};
  const SidebarListItem& item = _items.at(index.row());
  // Answered before the kinds part ways, since sizeHint() and paint() ask it of headers and the
  // show-all row as well.
  if (role == KindRole) return int(item.kind);
  const auto& l10n = AppLocalizations::current();
  switch (item.kind) {
    case SidebarListItem::Kind::TodayHeader:
      return role == Qt::DisplayRole ? QVariant(l10n.chatGroupToday()) : QVariant();
    case SidebarListItem::Kind::OlderHeader:
      return role == Qt::DisplayRole ? QVariant(l10n.chatGroupOlder()) : QVariant();
    case SidebarListItem::Kind::ShowAll:
      return role == Qt::DisplayRole ? QVariant(l10n.sidebarShowAllChats()) : QVariant();
    case SidebarListItem::Kind::Chat:
      break;
  }
  const auto& store = ChatListStore::instance();
  // The position dates from the last refresh; if the store now holds fewer chats, the row answers
  // with nothing instead of reading past the end.
  if (item.storeIndex >= store.count()) return {};
  const ChatEntryInfo& info = store.infoAt(item.storeIndex);
  const QString uuid = info.uuid.value_or(QString());
  switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
      return info.title.value_or(QString());
    case Qt::ToolTipRole:
      return info.title.value_or(QString());
    case UuidRole:
      return uuid;
    case PinnedRole:
      return info.pinned;
    case PreviewRole:
      return entryData(item).preview;
    case OpenThreadRole: {
      // The cheap tests come first, so an entry is decoded only for a chat the lookup accepts. A
      // narrow sidebar without a lookup reads no entries at all while painting.
      if (uuid.isEmpty() || !characterLookup() || !characterLookup()(uuid)) return false;
      return entryData(item).lastFromAssistant;
    }
    case BranchRole:
      // The summary's own flag is tried first; the branch manager is asked only when that flag is
      // false.
      return !uuid.isEmpty() && (info.isBranch || sideData(uuid).branch);
    case FolderIconRole:
      return uuid.isEmpty() ? QString() : sideData(uuid).folderIcon;
    case TagsRole:
      return uuid.isEmpty() ? QStringList() : sideData(uuid).tags;
    default:
      return {};
  }
}

// ---- the rows ----

QColor SidebarChatRowDelegate::tagColor(const QString& tag, const QColor& fallback) {
  if (auto category = TagCategory::find(tag)) return QColor::fromRgba(category->color);
  return fallback;
}

QRect SidebarChatRowDelegate::optionsRect(const QRect& row) {
  // A row 260 px wide and 40 px high at the origin gives x 227 and y 7. The result is for
  // left-to-right rows; paint() moves it to the left edge for the other direction, and hit tests
  // have to do the same.
  return QRect(row.right() - 8 - 24, row.center().y() - 12, 24, 24);
}

QSize SidebarChatRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // With a 16 px line a chat is 48 px high in the wide form and 38 in the narrow one. `wide` is a
  // plain field that signals nothing, so the view must be laid out again after it changes.
  const int line = option.fontMetrics.height();
  switch (SidebarListItem::Kind(index.data(SidebarChatListModel::KindRole).toInt())) {
    case SidebarListItem::Kind::TodayHeader:
    case SidebarListItem::Kind::OlderHeader:
      return QSize(200, line + (wide ? 10 : 16));
    case SidebarListItem::Kind::ShowAll:
      return QSize(200, line + 16);
    case SidebarListItem::Kind::Chat:
      break;
  }
  return QSize(200, wide ? 2 * line + 16 : line + 22);
}

namespace {
// `at` is the middle of the mark: the head sits just above it and the stem ends 5 px below.
void drawPin(QPainter* p, QPointF at, const QColor& color) {
  p->save();
  p->setPen(QPen(color, 1.4));
  p->setBrush(color);
  p->drawEllipse(at + QPointF(0, -2), 2.6, 2.6);
  p->drawLine(at + QPointF(0, 0), at + QPointF(0, 5));
  p->restore();
}

void drawBranch(QPainter* p, QPointF at, const QColor& color) {
  p->save();
  p->setPen(QPen(color, 1.3));
  p->setBrush(Qt::NoBrush);
  // The trunk stands 2 px left of the middle and the branch bends out to 3 px right of it, well
  // inside the 14 px that paint() sets aside.
  p->drawLine(at + QPointF(-2, 5), at + QPointF(-2, -5));
  QPainterPath path(at + QPointF(-2, 2));
  path.quadTo(at + QPointF(3, 1), at + QPointF(3, -4));
  p->drawPath(path);
  p->restore();
}

void drawDots(QPainter* p, QPointF at, const QColor& color) {
  p->save();
  p->setPen(Qt::NoPen);
  p->setBrush(color);
  for (int i = -1; i <= 1; ++i) p->drawEllipse(at + QPointF(0, i * 5), 1.6, 1.6);
  p->restore();
}
}  // namespace

void SidebarChatRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto kind = SidebarListItem::Kind(index.data(SidebarChatListModel::KindRole).toInt());
  const QPalette& pal = option.palette;
  const QColor text = pal.color(QPalette::Text);
  const QColor primary = pal.color(QPalette::Highlight);
  // Muted and faint are the palette's text colour with a lower alpha, so they follow light and
  // dark themes without colours of their own.
  QColor muted = text;
  muted.setAlpha(150);
  QColor faint = text;
  faint.setAlpha(110);
  // Positions are mirrored by hand; text alignment is mirrored by the painter itself.
  const bool rtl = option.direction == Qt::RightToLeft;
  // The 1 px taken off above and below leaves 2 px between the backgrounds of neighbouring rows.
  const QRect r = option.rect.adjusted(8, 1, -8, -1);
  // Every way out must restore the painter, the two early returns for headers and the show-all row
  // included.
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (kind == SidebarListItem::Kind::TodayHeader || kind == SidebarListItem::Kind::OlderHeader) {
    QFont f = option.font;
    f.setWeight(QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    if (wide) f = scaled(f, 0.85);
    p->setFont(f);
    p->setPen(muted);
    p->drawText(r.adjusted(6, 0, -6, -2), Qt::AlignBottom | Qt::AlignLeft, index.data().toString());
    p->restore();
    return;
  }
  const bool hovered = option.state & QStyle::State_MouseOver;
  if (kind == SidebarListItem::Kind::ShowAll) {
    if (hovered) {
      p->setPen(Qt::NoPen);
      p->setBrush(QColor(text.red(), text.green(), text.blue(), 14));
      p->drawRoundedRect(r, 10, 10);
    }
    p->setPen(primary);
    p->drawText(r.adjusted(12, 0, -12, 0), Qt::AlignVCenter | Qt::AlignLeft,
                QStringLiteral("↺  ") + index.data().toString());
    p->restore();
    return;
  }

  const QString uuid = index.data(SidebarChatListModel::UuidRole).toString();
  // An empty current uuid means no open chat; without the first test, a chat that has no uuid
  // would match it and be tinted.
  const bool open = !uuid.isEmpty() && uuid == currentUuid;
  if (open) {
    p->setPen(QPen(QColor(primary.red(), primary.green(), primary.blue(), 36), 1));
    p->setBrush(QColor(primary.red(), primary.green(), primary.blue(), 26));
    // The half pixel puts the 1 px border on pixel centres, so it stays sharp.
    p->drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  } else if (hovered) {
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(text.red(), text.green(), text.blue(), 12));
    p->drawRoundedRect(r, 10, 10);
  }
  // The row the keyboard is on, while the list has the focus.
  if (option.state & QStyle::State_HasFocus) {
    p->setPen(QPen(primary, 2));
    p->setBrush(Qt::NoBrush);
    // The ring is 2 px wide, so an inset of 1 keeps all of it within the row's background.
    p->drawRoundedRect(QRectF(r).adjusted(1, 1, -1, -1), 10, 10);
  }
  const bool showOptions = optionsButton && !uuid.isEmpty() && uuid == hoveredUuid;
  // In a row 260 px wide the content runs from 18 to 235, or to 215 when the options button shows,
  // which begins at 227. Hovering can therefore shorten the title.
  QRect content = r.adjusted(10, 0, -(showOptions ? 36 : 16), 0);
  if (rtl) content = r.adjusted(showOptions ? 36 : 16, 0, -10, 0);
  if (showOptions) {
    QRect button = optionsRect(option.rect);
    if (rtl) button.moveLeft(option.rect.left() + 8);
    drawDots(p, button.center(), muted);
  }

  const QString title = index.data(SidebarChatListModel::TitleRole).toString();
  const bool pinned = index.data(SidebarChatListModel::PinnedRole).toBool();
  const bool branch = index.data(SidebarChatListModel::BranchRole).toBool();
  const bool openThread = index.data(SidebarChatListModel::OpenThreadRole).toBool();
  const QColor tertiary = pal.color(QPalette::LinkVisited);  // the theme's tertiary colour

  // The marks after the title, measured first so the title takes what is left.
  const int line = option.fontMetrics.height();
  QFont titleFont = option.font;
  titleFont.setWeight(QFont::Medium);
  QString folderIcon;
  QStringList tags;
  // Wide rows leave folder and tags empty, so the measuring and drawing below skip those marks
  // without further tests.
  if (!wide) {
    folderIcon = index.data(SidebarChatListModel::FolderIconRole).toString();
    tags = index.data(SidebarChatListModel::TagsRole).toStringList();
  }
  // These widths must match the advance() calls further down, or marks overlap or run out of the
  // row. Pinned with five tags: 14 for the pin, 26 for two dots and their gap, then the width of
  // "+3" plus 3.
  int marks = (pinned ? 14 : 0) + (branch ? 14 : 0) + (openThread ? 12 : 0);
  if (!folderIcon.isEmpty()) marks += option.fontMetrics.horizontalAdvance(folderIcon) + 6;
  const int dotCount = int(std::min<qsizetype>(2, tags.size()));
  const QString more = tags.size() > 2 ? QStringLiteral("+%1").arg(tags.size() - 2) : QString();
  const QFont small = scaled(option.font, 0.75);
  if (dotCount) marks += dotCount * 11 + 4 + (more.isEmpty() ? 0 : QFontMetrics(small).horizontalAdvance(more) + 3);

  int x = content.left();
  const int titleTop = wide ? content.top() + 6 : content.top();
  const int titleHeight = wide ? line : content.height();
  if (!wide) {
    // Leading icon: a location pin for the open chat, a history mark for the others.
    QColor iconColor = open ? primary : muted;
    if (open)
      drawPin(p, QPointF(rtl ? content.right() - 8 : x + 8, content.center().y()), iconColor);
    else {
      p->setPen(QPen(iconColor, 1.3));
      p->setBrush(Qt::NoBrush);
      p->drawEllipse(QPointF(rtl ? content.right() - 8 : x + 8, content.center().y()), 5, 5);
      p->drawLine(QPointF(rtl ? content.right() - 8 : x + 8, content.center().y()),
                  QPointF(rtl ? content.right() - 8 : x + 8, content.center().y() - 3));
    }
    // The icon's 24 px come off the side where reading starts, and x is then taken anew from the
    // changed rect.
    if (rtl)
      content.setRight(content.right() - 24);
    else
      content.setLeft(content.left() + 24);
    x = content.left();
  }
  // A character chat shows the character's small avatar before its title.
  if (platform::Preferences::isOpen())
    if (const auto card = CharacterManager::boundCharacter(index.data(SidebarChatListModel::UuidRole).toString())) {
      // The middle of the title line, not of the row, so in the wide form the avatar stays beside
      // the title.
      const int titleMid = titleTop + titleHeight / 2;
      const QPixmap avatar =
          characterAvatar(*card, 8, p->device()->devicePixelRatioF(), muted, pal.color(QPalette::Base));
      p->drawPixmap(rtl ? content.right() - 16 : x, titleMid - 8, avatar);
      // Narrowing the content itself, not just the title, also moves the preview, which then
      // starts level with the title.
      if (rtl)
        content.setRight(content.right() - 22);
      else
        content.setLeft(content.left() + 22);
      x = content.left();
    }
  // The floor of 20 keeps the width positive when the marks take up more than a very narrow row
  // has.
  const int titleWidth = std::max(20, content.width() - marks);
  QFontMetrics tm(titleFont);
  p->setFont(titleFont);
  QColor titleColor = open ? primary : QColor(text.red(), text.green(), text.blue(), 200);
  p->setPen(titleColor);
  const QString shownTitle = elidedOnce(titleFont, title, titleWidth);
  // The marks follow the text as shown, so the title's rect is only as wide as the elided title. A
  // title of 120 px at x 42 ends at 161 and the marks start at 165.
  const int used = tm.horizontalAdvance(shownTitle);
  QRect titleRect(rtl ? content.right() - used : x, titleTop, used, titleHeight);
  drawTextLine(p, titleRect, shownTitle, rtl);
  int cursor = rtl ? titleRect.left() - 4 : titleRect.right() + 4;
  const int cy = titleRect.center().y();
  // Hands out the next slot of width w and returns its left edge in either direction. From 165 a
  // 14 px slot returns 165 and moves on to 179; right to left, from 80, it returns 66 and stays
  // there for the next.
  auto advance = [&](int w) {
    const int at = rtl ? cursor - w : cursor;
    cursor = rtl ? cursor - w : cursor + w;
    return at;
  };
  // Half the slot's width is added because the mark is drawn around its middle. The order of these
  // calls is the order of the marks, going away from the title.
  if (pinned) drawPin(p, QPointF(advance(14) + 7, cy), muted);
  if (branch) drawBranch(p, QPointF(advance(14) + 7, cy), tertiary);
  if (!folderIcon.isEmpty()) {
    const int w = option.fontMetrics.horizontalAdvance(folderIcon) + 6;
    p->setPen(text);
    p->setFont(option.font);
    p->drawText(QRect(advance(w), titleRect.top(), w, titleRect.height()), Qt::AlignCenter, folderIcon);
  }
  if (dotCount) {
    // Takes the gap before the first dot; its position is not needed, only the step.
    advance(4);
    p->setPen(Qt::NoPen);
    for (int i = 0; i < dotCount; ++i) {
      p->setBrush(tagColor(tags.at(i), tertiary));
      // An 8 px dot in an 11 px slot leaves 3 px between neighbours.
      p->drawEllipse(QPointF(advance(11) + 5, cy), 4, 4);
    }
    if (!more.isEmpty()) {
      p->setFont(small);
      p->setPen(muted);
      // Measured in the small font, as it was for `marks`; the title's font would give a wider
      // slot than was set aside.
      const int w = QFontMetrics(small).horizontalAdvance(more) + 3;
      p->drawText(QRect(advance(w), titleRect.top(), w, titleRect.height()), Qt::AlignCenter, more);
    }
  }
  if (openThread) {
    p->setPen(Qt::NoPen);
    p->setBrush(tertiary);
    p->drawEllipse(QPointF(advance(12) + 6, cy), 3, 3);
  }
  if (wide) {
    const QFont previewFont = scaled(option.font, 0.85);
    p->setFont(previewFont);
    p->setPen(faint);
    // The one place in paint() that asks for the preview, so the narrow form does not read entries
    // for it.
    const QString preview = index.data(SidebarChatListModel::PreviewRole).toString();
    // The preview may use the full content width, since the marks stand on the title line above.
    // Its height comes from its own smaller font.
    QRect previewRect(content.left(), titleTop + line + 1, content.width(), QFontMetrics(previewFont).height());
    drawTextLine(p, previewRect, elidedOnce(previewFont, preview, content.width()), rtl);
  }
  p->restore();
}

}  // namespace corvelle::app
