#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <QCoroTask>

namespace corvelle::app {

struct ChatSearchResult {
  QString uuid;
  QString title;
  QDateTime createdAt;
  QString snippet;
  int messageIndex = -1;  // -1 for a title hit; else the index in the stored message array
  bool isUserMessage = false;
};

// Searches the titles and message texts of every chat that is not archived, case-insensitively.
// Images are never searched. Hits are sorted by the chat's creation time, newest first; the
// hits of one chat keep their order (title, then messages in stored order).
class ChatSearcher {
 public:
  // Runs on a worker thread with its own connection to the store's file; UI thread callers.
  static QCoro::Task<QList<ChatSearchResult>> search(const QString& query);
  // The same search on the calling thread (UI thread).
  static QList<ChatSearchResult> searchNow(const QString& query);

  static QString extractSnippet(const QString& content, const QString& lowerQuery);
};

}  // namespace corvelle::app
