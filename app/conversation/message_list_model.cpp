/*
 * Mirrors the session's message list as rows for a view and reports the smallest changes it can
 * find by comparing ids from the oldest row on. sync is where rows are written; the other methods
 * read them by row number. The rows and their cached times are parallel lists, so each step that
 * changes one changes the other the same way. Date headers and grouping are worked out on request
 * from a row and the one above it.
 */
#include "conversation/message_list_model.h"

#include "conversation/chat_column_layout.h"

namespace corvelle::app {

namespace {

// The session and the model share each message's data until one side writes to it, so a
// message that was not touched is recognised by its data pointers; only a message whose
// data was replaced is compared by content.
bool sameText(const QString& a, const QString& b) {
  if (a.size() != b.size()) return false;
  // The sizes are equal by now, so one empty text means both are.
  return a.constData() == b.constData() || a.isEmpty() || a == b;
}

bool sameMetadata(const QVariantMap& a, const QVariantMap& b) {
  return a.isSharedWith(b) || (a.isEmpty() && b.isEmpty()) || a == b;
}

// The id is not compared, because sync calls this for rows whose ids already match. A field left
// out here can change without the view being told.
bool unchanged(const ChatMessage& a, const ChatMessage& b) {
  return a.kind == b.kind && a.imageSize == b.imageSize && a.authorId == b.authorId && a.createdAt == b.createdAt &&
         sameText(a.text, b.text) && sameText(a.imageUri, b.imageUri) && sameText(a.mimeType, b.mimeType) &&
         sameMetadata(a.metadata, b.metadata);
}

}  // namespace

MessageListModel::MessageListModel(QObject* parent) : QAbstractListModel(parent) {}

void MessageListModel::sync(const QList<ChatMessage>& newestFirst) {
  const int newCount = static_cast<int>(newestFirst.size());
  const int oldCount = static_cast<int>(_rows.size());
  // Turns a row into a place in the newest-first list: with 5 messages, row 0 reads index 4 and
  // row 4 reads index 0.
  const auto incoming = [&](int row) -> const ChatMessage& { return newestFirst.at(newCount - 1 - row); };

  int common = 0;
  while (common < oldCount && common < newCount && _rows.at(common).id == incoming(common).id) ++common;

  // Not even the oldest message is shared, so the whole content is replaced in one reset. If
  // either side is empty, the plain remove or insert below does the work.
  if (common == 0 && oldCount > 0 && newCount > 0) {
    beginResetModel();
    _rows.clear();
    _times.clear();
    _rows.reserve(newCount);
    _times.reserve(newCount);
    for (int row = 0; row < newCount; ++row) {
      _rows.append(incoming(row));
      _times.append(_rows.back().createdAt.toMSecsSinceEpoch());
    }
    endResetModel();
    return;
  }

  // Rows kept: signal the runs whose content changed.
  int runStart = -1;
  // Runs one step past the kept rows so that a run reaching the last of them is still signalled:
  // with 4 kept rows and changes in 2 and 3, the signal for 2 to 3 goes out at row 4.
  for (int row = 0; row <= common; ++row) {
    const bool changed = row < common && !unchanged(_rows.at(row), incoming(row));
    if (changed) {
      _rows[row] = incoming(row);
      _times[row] = _rows[row].createdAt.toMSecsSinceEpoch();
      if (runStart < 0) runStart = row;
    } else if (runStart >= 0) {
      Q_EMIT dataChanged(index(runStart), index(row - 1));
      runStart = -1;
    }
  }

  // Everything after the shared start is removed, then inserted anew. With old ids A B C D and new
  // ids A B D, two rows are kept, C and D go, and D comes back as row 2.
  if (common < oldCount) {
    beginRemoveRows({}, common, oldCount - 1);
    _rows.erase(_rows.begin() + common, _rows.end());
    _times.erase(_times.begin() + common, _times.end());
    endRemoveRows();
  }
  if (common < newCount) {
    beginInsertRows({}, common, newCount - 1);
    for (int row = common; row < newCount; ++row) {
      _rows.append(incoming(row));
      _times.append(_rows.back().createdAt.toMSecsSinceEpoch());
    }
    endInsertRows();
  }
}

int MessageListModel::rowOfId(const QString& id) const {
  // Searches from the newest row up, so a recent message is found soonest.
  for (int row = static_cast<int>(_rows.size()) - 1; row >= 0; --row)
    if (_rows.at(row).id == id) return row;
  return -1;
}

bool MessageListModel::fromUser(int row) const { return _rows.at(row).authorId == _localAuthor; }

bool MessageListModel::dateHeaderAbove(int row) const {
  // The oldest message has nothing above it to compare with, so it gets a header whenever it
  // exists.
  if (row == 0) return !_rows.isEmpty();
  return needsDateHeader(_times.at(row - 1), _times.at(row));
}

bool MessageListModel::groupedWithPrevious(int row) const {
  if (row == 0) return false;
  const auto& older = _rows.at(row - 1);
  const auto& newer = _rows.at(row);
  return sameGroup(older.authorId, _times.at(row - 1), newer.authorId, _times.at(row));
}

int MessageListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
  // The row helpers below use at(), which needs a row in range, so an index past the end is turned
  // away here.
  if (!index.isValid() || index.row() >= _rows.size()) return {};
  const auto& m = _rows.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
      return m.text;
    case MessageIdRole:
      return m.id;
    case FromUserRole:
      return fromUser(index.row());
    case DateHeaderRole:
      return dateHeaderAbove(index.row());
    case GroupedRole:
      return groupedWithPrevious(index.row());
    case KindRole:
      return static_cast<int>(m.kind);
    default:
      return {};
  }
}

}  // namespace corvelle::app
