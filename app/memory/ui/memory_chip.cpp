#include "memory/ui/memory_chip.h"

#include "l10n/gen/app_localizations.h"
#include "memory/memory_secrets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

MemoryChip::MemoryChip(QString text, std::optional<QString> previousText, std::function<void(QString)> onKeep,
                       std::function<void()> onDiscard, int timeoutMs, QWidget* parent)
    : QFrame(parent),
      _text(std::move(text)),
      _previousText(std::move(previousText)),
      _onKeep(std::move(onKeep)),
      _onDiscard(std::move(onDiscard)),
      _timeoutMs(timeoutMs),
      _label(new QLabel(this)),
      _edit(new QLineEdit(_text, this)),
      _keep(new QToolButton(this)),
      _discard(new QToolButton(this)),
      _bar(new QProgressBar(this)),
      _ticker(new QTimer(this)) {
  const auto& t = AppLocalizations::current();
  setObjectName(QStringLiteral("memoryChip"));
  setFrameShape(QFrame::StyledPanel);
  setStyleSheet(QStringLiteral("#memoryChip{border-radius:10px;}"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 6, 6, 6);
  column->setSpacing(4);
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  auto* brain = new QLabel(QStringLiteral("🧠 "), this);
  row->addWidget(brain);

  _label->setObjectName(QStringLiteral("memoryChipLabel"));
  // A proposal is model text: shown as written, never as markup.
  _label->setTextFormat(Qt::PlainText);
  _label->setText(label());
  _label->setWordWrap(true);
  QFont small = _label->font();
  small.setPointSizeF(13 * 0.75);
  _label->setFont(small);
  _label->setCursor(Qt::PointingHandCursor);
  _label->installEventFilter(this);
  row->addWidget(_label, 1);

  _edit->setObjectName(QStringLiteral("memoryChipEdit"));
  _edit->setPlaceholderText(t.memoryChipEditHint());
  _edit->setFrame(false);
  _edit->hide();
  row->addWidget(_edit, 1);
  connect(_edit, &QLineEdit::returnPressed, this, [this]() {
    _edit->hide();
    _label->show();
  });

  _keep->setObjectName(QStringLiteral("memoryChipKeep"));
  _keep->setText(QStringLiteral("✓"));
  _keep->setToolTip(t.memoryChipKeep());
  _keep->setAutoRaise(true);
  connect(_keep, &QToolButton::clicked, this, &MemoryChip::keep);
  row->addWidget(_keep);
  _discard->setObjectName(QStringLiteral("memoryChipDiscard"));
  _discard->setText(QStringLiteral("✕"));
  _discard->setToolTip(t.memoryChipDiscard());
  _discard->setAutoRaise(true);
  connect(_discard, &QToolButton::clicked, this, &MemoryChip::discard);
  row->addWidget(_discard);
  column->addLayout(row);

  _bar->setObjectName(QStringLiteral("memoryChipProgress"));
  _bar->setRange(0, 1000);
  _bar->setValue(0);
  _bar->setTextVisible(false);
  _bar->setFixedHeight(2);
  column->addWidget(_bar);

  // The countdown runs from the first showing; editing does not pause it.
  _elapsed.start();
  _ticker->setInterval(50);
  connect(_ticker, &QTimer::timeout, this, &MemoryChip::tick);
  _ticker->start();
}

QString MemoryChip::label() const {
  const auto& t = AppLocalizations::current();
  return _previousText ? t.memoryChipUpdate(_text, *_previousText) : t.memoryChipRemember(_text);
}

void MemoryChip::tick() {
  const qint64 done = _elapsed.elapsed();
  _bar->setValue(int(std::min<qint64>(1000, done * 1000 / std::max(1, _timeoutMs))));
  if (done < _timeoutMs) return;
  // Left alone, a chip keeps itself, but never a text that holds a secret.
  if (memoryTextHoldsSecret(_edit->text()))
    discard();
  else
    keep();
}

bool MemoryChip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _label && event->type() == QEvent::MouseButtonRelease) {
    startEditing();
    return true;
  }
  return QFrame::eventFilter(watched, event);
}

void MemoryChip::startEditing() {
  if (_resolved) return;
  _label->hide();
  _edit->show();
  _edit->setFocus();
}

void MemoryChip::keep() {
  if (_resolved) return;
  if (memoryTextHoldsSecret(_edit->text())) {
    // Said, not silently dropped: the person may still change the text before the time is up.
    if (!_refused) {
      _refused = new QLabel(AppLocalizations::current().memoryChipSecretRefused(), this);
      _refused->setObjectName(QStringLiteral("memoryChipRefused"));
      _refused->setWordWrap(true);
      _refused->setFont(_label->font());
      _refused->setStyleSheet(QStringLiteral("color:#d32f2f;"));
      static_cast<QVBoxLayout*>(layout())->insertWidget(1, _refused);
    }
    _refused->show();
    startEditing();
    return;
  }
  _resolved = true;
  _ticker->stop();
  if (_onKeep) _onKeep(_edit->text().trimmed());
}

void MemoryChip::discard() {
  if (_resolved) return;
  _resolved = true;
  _ticker->stop();
  if (_onDiscard) _onDiscard();
}

}  // namespace corvelle::app
