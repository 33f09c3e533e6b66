#pragma once

#include "knowledge/knowledge_records.h"

#include <QCoroTask>
#include <QList>
#include <QWidget>

class QVBoxLayout;

namespace corvelle::app {

// The person's knowledge bases: list, create, edit, delete, open one's documents, and the
// embedding model's download banners. Reads the store again after every change.
class ScreenKnowledgeBases : public QWidget {
  Q_OBJECT
 public:
  static const QStringList& iconPalette();
  static const QStringList& colorPalette();

  explicit ScreenKnowledgeBases(QWidget* parent = nullptr);
  void reload();
  // The latest message shown (tests read it; snack bars show it).
  QString lastMessage() const { return _lastMessage; }

  // Each opens its dialog; the coroutine ends when the dialog closes.
  QCoro::Task<> showCreateDialog();
  QCoro::Task<> showEditDialog(KnowledgeBase base);
  QCoro::Task<> confirmDelete(KnowledgeBase base);
  QCoro::Task<> viewKnowledgeBase(KnowledgeBase base);
  QCoro::Task<> downloadEmbeddingModel();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QCoro::Task<> showBaseDialog(std::optional<KnowledgeBase> editing);
  void rebuild();
  QWidget* buildBanner(bool migration);
  QWidget* buildRow(const KnowledgeBase& base);
  QWidget* buildEmptyState();
  void say(const QString& text, int ms = 4000);

  QList<KnowledgeBase> _bases;
  bool _embeddingBannerDismissed = false;
  bool _migrationBannerDismissed = false;
  bool _isDownloading = false;
  double _downloadProgress = 0;
  bool _needsMigration = false;
  QString _lastMessage;
  QVBoxLayout* _content = nullptr;
};

// A base's stored colour as an opaque colour ("#RRGGBB"; anything else is grey).
QColor knowledgeBaseColor(const QString& stored);

}  // namespace corvelle::app
