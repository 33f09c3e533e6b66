#include "memory/ui/memory_chip_bay.h"

#include "memory/memory_manager.h"
#include "memory/memory_secrets.h"
#include "memory/ui/memory_chip.h"
#include "platform/detach.h"

#include <QPointer>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

QCoro::Task<> storeKept(PendingChip chip, QString text, std::optional<QString> scope, QPointer<MemoryChipBay> bay,
                        std::function<void()> done) {
  auto& store = MemoryManager::instance();
  const ExtractedCandidate& c = chip.candidate;
  if (c.replacesId) {
    auto replacing = store.supersede(text, c.tags, *c.replacesId, c.importance, chip.chatId, scope);
    const auto replaced = co_await std::move(replacing);
    if (replaced) {
      if (bay) done();
      co_return;
    }
  }
  // No fact to replace any more: the proposal is kept as a new fact.
  auto adding = store.add(text, c.importance, c.tags, chip.chatId, scope);
  co_await std::move(adding);
  if (bay) done();
}

}  // namespace

MemoryChipBay::MemoryChipBay(std::optional<QString> chatId, ScopeFunction scopeFor, QWidget* parent, int timeoutMs)
    : QWidget(parent),
      _chatId(std::move(chatId)),
      _scopeFor(std::move(scopeFor)),
      _timeoutMs(timeoutMs),
      _column(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("memoryChipBay"));
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(6);
  setVisible(false);
  connect(&MemoryChipController::instance(), &MemoryChipController::published, this, [this](const PendingChip& chip) {
    if (chip.chatId == chatKey()) show(chip);
  });
}

QList<MemoryChip*> MemoryChipBay::chips() const {
  QList<MemoryChip*> out;
  for (const Shown& s : _shown) out << s.view;
  return out;
}

void MemoryChipBay::setChatId(std::optional<QString> chatId) {
  if (chatId == _chatId) return;
  _chatId = std::move(chatId);
  for (const Shown& s : std::as_const(_shown)) s.view->deleteLater();
  _shown.clear();
  setVisible(false);
}

void MemoryChipBay::show(const PendingChip& chip) {
  if (memoryTextHoldsSecret(chip.candidate.text)) return;
  std::optional<QString> previous;
  if (chip.candidate.replacesId)
    // A fact deleted meanwhile keeps no words to show: the chip reads as a new fact.
    if (const auto old = MemoryManager::instance().getById(*chip.candidate.replacesId); old && !old->content.isEmpty())
      previous = old->content;
  auto holder = std::make_shared<MemoryChip*>(nullptr);
  auto* view = new MemoryChip(
      chip.candidate.text, previous, [this, chip, holder](QString text) { onKeep(chip, *holder, text); },
      [this, chip, holder]() { onDiscard(chip, *holder); }, _timeoutMs, this);
  *holder = view;
  _shown.append({chip, view});
  _column->addWidget(view);
  setVisible(true);
}

void MemoryChipBay::remove(MemoryChip* view) {
  for (qsizetype i = 0; i < _shown.size(); ++i)
    if (_shown[i].view == view) {
      _shown.removeAt(i);
      break;
    }
  // Later: the chip is still inside its own click handler.
  view->hide();
  view->deleteLater();
  if (_shown.isEmpty()) setVisible(false);
}

void MemoryChipBay::onKeep(const PendingChip& chip, MemoryChip* view, QString text) {
  remove(view);
  const std::optional<QString> scope = _scopeFor ? _scopeFor(chip.chatId) : std::nullopt;
  QPointer<MemoryChipBay> self(this);
  platform::detach(storeKept(chip, text, scope, self, [self]() { Q_EMIT self->kept(); }), "memory chip");
}

void MemoryChipBay::onDiscard(const PendingChip& chip, MemoryChip* view) {
  // The proposal as it came, not an edit of it, is what the extractor must not offer again.
  MemoryExtractor::markDiscarded(chip.chatId, chip.candidate.text);
  remove(view);
}

}  // namespace corvelle::app
