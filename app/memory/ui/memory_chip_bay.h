#pragma once

#include "memory/memory_chip_controller.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace corvelle::app {

class MemoryChip;

// The chips of one chat, oldest first, directly above the composer: it shows the proposals
// published for its chat ("default" for a new chat) and stores a kept one under the scope
// its creator's function gives for the chat (memory sits below the areas that know it).
class MemoryChipBay : public QWidget {
  Q_OBJECT
 public:
  using ScopeFunction = std::function<std::optional<QString>(const QString& chatId)>;

  MemoryChipBay(std::optional<QString> chatId, ScopeFunction scopeFor, QWidget* parent = nullptr, int timeoutMs = 5000);

  // Another chat: the shown chips go, neither kept nor discarded.
  void setChatId(std::optional<QString> chatId);
  QString chatKey() const { return _chatId.value_or(QStringLiteral("default")); }
  QList<MemoryChip*> chips() const;

 Q_SIGNALS:
  // A kept chip was stored (or refused as empty or a duplicate); for views that reload.
  void kept();

 private:
  struct Shown {
    PendingChip chip;
    MemoryChip* view;
  };
  void show(const PendingChip& chip);
  void remove(MemoryChip* view);
  void onKeep(const PendingChip& chip, MemoryChip* view, QString text);
  void onDiscard(const PendingChip& chip, MemoryChip* view);

  std::optional<QString> _chatId;
  ScopeFunction _scopeFor;
  int _timeoutMs;
  QVBoxLayout* _column;
  QList<Shown> _shown;
};

}  // namespace corvelle::app
