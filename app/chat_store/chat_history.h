#pragma once

#include <QList>
#include <QString>

namespace corvelle::app {

struct ChatHistoryRow {
  QString uuid;
  QString title;
  bool pinned = false;
};

// The rows of the chat history: every stored entry that decodes to an object, is not
// archived and has a text uuid, in list order (most recently saved first). A non-empty
// filter keeps the titles that contain it, ignoring case; it is not trimmed. Reads what the
// store keeps of each entry, never the entries themselves.
QList<ChatHistoryRow> chatHistoryRows(const QString& filter = {});

}  // namespace corvelle::app
