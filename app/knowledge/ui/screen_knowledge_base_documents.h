#pragma once

#include "knowledge/knowledge_records.h"

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace corvelle::app {

// The documents of one knowledge base: add files (indexed at once, not awaited), delete them,
// and refresh the vectors of documents indexed before the embedding model was installed.
class ScreenKnowledgeBaseDocuments : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenKnowledgeBaseDocuments(KnowledgeBase base, QWidget* parent = nullptr);

  QCoro::Task<> loadDocuments();
  // Opens the file picker (one at a time) and adds the chosen file.
  void addDocument();
  QCoro::Task<> addDocumentFile(QString path);
  QCoro::Task<> refreshEmbeddings(RagDocument document);
  QCoro::Task<> confirmDeleteDocument(RagDocument document);

  QString lastMessage() const { return _lastMessage; }
  const QList<RagDocument>& documents() const { return _documents; }
  // Tests: the picker's answer instead of the system's dialog (empty: cancelled).
  static void setFilePickerForTesting(std::function<QString()> picker);
  // Tests: runs when an indexing started here has ended.
  void setIndexingDoneForTesting(std::function<void()> done) { _indexingDone = std::move(done); }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QCoro::Task<> indexInBackground(RagDocument document);
  void rebuild();
  QWidget* buildRow(const RagDocument& document);
  QWidget* buildEmptyState();
  void say(const QString& text, int ms = 4000);

  KnowledgeBase _base;
  QList<RagDocument> _documents;
  QSet<QString> _staleEmbeddingIds;
  QSet<QString> _refreshingIds;
  QString _lastMessage;
  QVBoxLayout* _content = nullptr;
  bool _picking = false;
  std::function<void()> _indexingDone;
};

}  // namespace corvelle::app
