#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QToolButton>

#include <functional>
#include <optional>

namespace corvelle::app {

struct KnowledgeBaseInfo {
  QString id;
  QString name;
  QString icon;   // usually one emoji
  QString color;  // "#RRGGBB"
  int documentCount = 0;
};

// The knowledge bases a chat can answer from; start-up wires the knowledge store in here, and
// until then the list is empty. Assignments (chat uuid → base id) are the knowledge store's.
struct KnowledgeBasePort {
  std::function<QList<KnowledgeBaseInfo>()> knowledgeBases;
};
KnowledgeBasePort& knowledgeBasePort();

std::optional<QString> knowledgeBaseForChat(const QString& chatUuid);
bool assignKnowledgeBaseToChat(const QString& chatUuid, const QString& baseId);
bool removeKnowledgeBaseFromChat(const QString& chatUuid);

// The open chat's base: the assignment of a saved chat, the pending choice of a new one.
std::optional<QString> openChatKnowledgeBase();
// The retrieval switch can change only with a base, and shows on only with one.
bool ragSwitchEnabled();
bool ragSwitchOn();
// "Chat with: <name>", "Chat with: your documents" or "No knowledge base assigned".
QString ragSubtitle(const QList<KnowledgeBaseInfo>& bases);

// Switching the mode, choosing a base and removing it, with their messages over `context`.
void setRagMode(QWidget* context, bool on);
QCoro::Task<> selectKnowledgeBase(QWidget* context, KnowledgeBaseInfo base);
QCoro::Task<> removeChatKnowledgeBase(QWidget* context);

// The knowledge bases screen, as a screen dialog in the desktop shell.
QCoro::Task<> openKnowledgeBases(QWidget* context);

// The dialogs behind the title bar's book button.
QCoro::Task<> showRagDocumentsDialog(QWidget* context);
QCoro::Task<> manageDocuments(QWidget* context);

// The book button: a green dot on it while the mode is on for a chat with a base.
class KnowledgeBaseButton : public QToolButton {
  Q_OBJECT
 public:
  explicit KnowledgeBaseButton(QWidget* parent = nullptr);
  void refresh();
  bool dotShown() const { return _dot; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _dot = false;
};

}  // namespace corvelle::app
