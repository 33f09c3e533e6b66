#include "memory/ui/screen_memory_settings.h"

#include "l10n/gen/app_localizations.h"
#include "memory/memory_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

QLabel* smallLabel(const QString& text, QWidget* parent, qreal points = 11) {
  auto* label = new QLabel(parent);
  // Tags come from a model and facts quote the person: shown as written, never as markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  QFont font = label->font();
  font.setPointSizeF(points * 0.75 + 1);
  label->setFont(font);
  return label;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setStyleSheet(QStringLiteral("color: palette(mid);"));
  return line;
}

QVBoxLayout* scrollingList(QWidget* page) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(page);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* list = new QVBoxLayout(body);
  list->setContentsMargins(16, 8, 16, 8);
  list->setSpacing(6);
  scroll->setWidget(body);
  outer->addWidget(scroll);
  return list;
}

void clearLayout(QVBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
}

QLabel* emptyText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("memoryEmptyText"));
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  return label;
}

QString importanceText(double importance) { return QString::number(importance, 'f', 1); }

// Date and time to the second, zero-padded, in local time.
QString historyTime(const QDateTime& time) {
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

}  // namespace

ScreenMemorySettings::ScreenMemorySettings(QWidget* parent)
    : QWidget(parent), _pages(new QStackedWidget(this)), _switch(new QCheckBox(this)) {
  const auto& t = AppLocalizations::current();
  setObjectName(QStringLiteral("screenMemorySettings"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 12, 0, 0);
  column->setSpacing(8);
  auto* title = new QLabel(t.memoryTitle(), this);
  title->setObjectName(QStringLiteral("memoryTitle"));
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  title->setFont(bold);
  title->setContentsMargins(16, 0, 16, 0);
  column->addWidget(title);

  auto* tabRow = new QHBoxLayout();
  tabRow->setContentsMargins(16, 0, 16, 0);
  const char* names[] = {"memoryTabCurrent", "memoryTabHistory", "memoryTabSettings"};
  for (int i = 0; i < 3; ++i) {
    auto* button = new QPushButton(this);
    button->setObjectName(QString::fromLatin1(names[i]));
    button->setFlat(true);
    connect(button, &QPushButton::clicked, this, [this, i]() { selectTab(i); });
    _tabs << button;
    tabRow->addWidget(button, 1);
  }
  _tabs[0]->setText(t.memoryTabCurrent(QStringLiteral("0")));
  _tabs[1]->setText(t.memoryTabHistory());
  _tabs[2]->setText(t.memoryTabSettings());
  column->addLayout(tabRow);

  auto* current = new QWidget(_pages);
  _currentList = scrollingList(current);
  auto* history = new QWidget(_pages);
  _historyList = scrollingList(history);
  auto* settings = new QWidget(_pages);
  auto* settingsList = scrollingList(settings);

  _switch->setObjectName(QStringLiteral("memoryEnableSwitch"));
  _switch->setText(t.memoryEnableTitle());
  settingsList->addWidget(_switch);
  auto* switchHelp = smallLabel(t.memoryEnableSubtitle(), settings, 12);
  switchHelp->setWordWrap(true);
  settingsList->addWidget(switchHelp);
  connect(_switch, &QCheckBox::toggled, this, [this](bool on) { setFlag(on); });
  settingsList->addWidget(divider(settings));
  auto* clear = new QPushButton(QStringLiteral("🗑  ") + t.memoryClearAllTitle(), settings);
  clear->setObjectName(QStringLiteral("memoryClearAll"));
  clear->setFlat(true);
  clear->setStyleSheet(QStringLiteral("text-align:left;"));
  connect(clear, &QPushButton::clicked, this, [this]() { confirmClearAll(); });
  settingsList->addWidget(clear);
  auto* clearHelp = smallLabel(t.memoryClearAllSubtitle(), settings, 12);
  clearHelp->setWordWrap(true);
  settingsList->addWidget(clearHelp);
  settingsList->addWidget(divider(settings));
  auto* note = smallLabel(t.memoryStorageNote(), settings, 12);
  note->setObjectName(QStringLiteral("memoryStorageNote"));
  note->setWordWrap(true);
  settingsList->addWidget(note);
  settingsList->addStretch();

  _pages->addWidget(current);
  _pages->addWidget(history);
  _pages->addWidget(settings);
  column->addWidget(_pages, 1);
  selectTab(0);
  reload();
}

void ScreenMemorySettings::styleTabs() {
  for (int i = 0; i < _tabs.size(); ++i) {
    QFont font = _tabs[i]->font();
    font.setWeight(i == _tab ? QFont::Bold : QFont::Normal);
    _tabs[i]->setFont(font);
  }
}

void ScreenMemorySettings::selectTab(int index) {
  _tab = index;
  _pages->setCurrentIndex(index);
  styleTabs();
}

void ScreenMemorySettings::reload() {
  auto& store = MemoryManager::instance();
  _current = store.getCurrentFacts();
  _all = store.getAllFactsIncludingHistory();
  const bool on = platform::Preferences::isOpen() &&
                  platform::Preferences::instance().getBool(QString::fromLatin1(MemoryManager::kEnabledKey), false);
  {
    const QSignalBlocker quiet(_switch);
    _switch->setChecked(on);
  }
  _tabs[0]->setText(AppLocalizations::current().memoryTabCurrent(QString::number(_current.size())));
  rebuildCurrent();
  rebuildHistory();
  Q_EMIT reloaded();
}

void ScreenMemorySettings::rebuildCurrent() {
  const auto& t = AppLocalizations::current();
  clearLayout(_currentList);
  QWidget* body = _currentList->parentWidget();
  if (_current.isEmpty()) {
    _currentList->addWidget(emptyText(t.memoryEmptyCurrent(), body), 1);
    return;
  }
  for (int i = 0; i < _current.size(); ++i) {
    const MemoryFact fact = _current[i];
    if (i > 0) _currentList->addWidget(divider(body));
    auto* row = new QWidget(body);
    row->setObjectName(QStringLiteral("memoryFactRow"));
    row->setProperty("factId", fact.id);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* content = new QLabel(fact.content, row);
    content->setObjectName(QStringLiteral("memoryFactContent"));
    // Stored facts come from a model: shown as written, never as markup.
    content->setTextFormat(Qt::PlainText);
    content->setWordWrap(true);
    texts->addWidget(content);
    auto* subtitle = new QHBoxLayout();
    subtitle->setSpacing(4);
    for (const QString& tag : fact.tags) {
      auto* chip = smallLabel(tag, row);
      chip->setObjectName(QStringLiteral("memoryTagChip"));
      chip->setStyleSheet(QStringLiteral("border:1px solid palette(mid); border-radius:8px; padding:1px 6px;"));
      subtitle->addWidget(chip);
    }
    auto* importance =
        fact.tags.isEmpty()
            ? new QLabel(t.memoryImportance(importanceText(fact.importance)), row)
            : smallLabel(QStringLiteral("  ") + t.memoryImportance(importanceText(fact.importance)), row);
    importance->setObjectName(QStringLiteral("memoryFactImportance"));
    importance->setStyleSheet(QStringLiteral("color: palette(mid);"));
    subtitle->addWidget(importance);
    subtitle->addStretch();
    texts->addLayout(subtitle);
    line->addLayout(texts, 1);

    auto* pin = new QToolButton(row);
    pin->setObjectName(QStringLiteral("memoryPin"));
    pin->setAutoRaise(true);
    pin->setText(fact.isPinned() ? QStringLiteral("📌") : QStringLiteral("📍"));
    pin->setToolTip(fact.isPinned() ? t.memoryUnpin() : t.memoryPin());
    connect(pin, &QToolButton::clicked, this, [this, fact]() { togglePin(fact); });
    line->addWidget(pin);
    auto* remove = new QToolButton(row);
    remove->setObjectName(QStringLiteral("memoryDelete"));
    remove->setAutoRaise(true);
    remove->setText(QStringLiteral("🗑"));
    remove->setToolTip(t.memoryDelete());
    connect(remove, &QToolButton::clicked, this, [this, id = fact.id, content = fact.content]() {
      const auto& l10n = AppLocalizations::current();
      // A deleted fact loses its words for good: asked first, with Cancel the default.
      auto* ask = new QMessageBox(QMessageBox::Question, l10n.memoryDelete(),
                                  l10n.memoryDeleteQuestion(content.size() > 200 ? content.left(200) + u'…' : content),
                                  QMessageBox::NoButton, this);
      ask->setObjectName(QStringLiteral("memoryDeleteAsk"));
      ask->setTextFormat(Qt::PlainText);
      ask->setAttribute(Qt::WA_DeleteOnClose);
      QPushButton* no = ask->addButton(l10n.memoryCancel(), QMessageBox::RejectRole);
      QPushButton* yes = ask->addButton(l10n.memoryDelete(), QMessageBox::DestructiveRole);
      yes->setObjectName(QStringLiteral("memoryDeleteConfirm"));
      ask->setDefaultButton(no);
      ask->setEscapeButton(no);
      connect(ask, &QMessageBox::finished, this, [this, ask, yes, id]() {
        if (ask->clickedButton() != yes) return;
        try {
          MemoryManager::instance().softDelete(id);
        } catch (const std::exception&) {
        }
        reload();
      });
      ask->open();
    });
    line->addWidget(remove);
    _currentList->addWidget(row);
  }
  _currentList->addStretch();
}

void ScreenMemorySettings::rebuildHistory() {
  const auto& t = AppLocalizations::current();
  clearLayout(_historyList);
  QWidget* body = _historyList->parentWidget();
  QList<MemoryFact> retired;
  for (const MemoryFact& fact : std::as_const(_all))
    if (fact.invalidAt) retired << fact;
  if (retired.isEmpty()) {
    _historyList->addWidget(emptyText(t.memoryEmptyHistory(), body), 1);
    return;
  }
  for (const MemoryFact& fact : retired) {
    auto* row = new QWidget(body);
    row->setObjectName(QStringLiteral("memoryHistoryRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->addWidget(new QLabel(QStringLiteral("🕘"), row), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    auto* content = new QLabel(fact.content, row);
    content->setObjectName(QStringLiteral("memoryHistoryContent"));
    content->setTextFormat(Qt::PlainText);
    content->setWordWrap(true);
    QFont struck = content->font();
    struck.setStrikeOut(true);
    content->setFont(struck);
    // A deleted fact keeps no words; only its line of state is left.
    content->setVisible(!fact.content.isEmpty());
    texts->addWidget(content);
    const bool superseded = fact.supersededBy && !fact.supersededBy->isEmpty();
    auto* when = smallLabel(
        (superseded ? t.memorySuperseded() : t.memoryDeleted()) + QStringLiteral(" · ") + historyTime(*fact.invalidAt),
        row);
    when->setObjectName(QStringLiteral("memoryHistoryState"));
    texts->addWidget(when);
    line->addLayout(texts, 1);
    _historyList->addWidget(row);
  }
  _historyList->addStretch();
}

void ScreenMemorySettings::togglePin(const MemoryFact& fact) {
  QPointer<ScreenMemorySettings> self(this);
  auto toggling = [](MemoryFact fact, QPointer<ScreenMemorySettings> self) -> QCoro::Task<> {
    try {
      auto replacing =
          MemoryManager::instance().supersede(fact.content, fact.tags, fact.id, fact.isPinned() ? 0.5 : 1.0);
      co_await std::move(replacing);
    } catch (const std::exception&) {
    }
    if (self) self->reload();
  };
  platform::detach(toggling(fact, self), "memory pin");
}

void ScreenMemorySettings::setFlag(bool on) {
  if (platform::Preferences::isOpen())
    platform::Preferences::instance().setBool(QString::fromLatin1(MemoryManager::kEnabledKey), on);
  reload();
}

QDialog* ScreenMemorySettings::confirmClearAll() {
  const auto& t = AppLocalizations::current();
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("memoryClearDialog"));
  dialog->setWindowTitle(t.memoryClearDialogTitle());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(dialog);
  auto* heading = new QLabel(t.memoryClearDialogTitle(), dialog);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  column->addWidget(heading);
  auto* body = new QLabel(t.memoryClearDialogBody(), dialog);
  body->setWordWrap(true);
  column->addWidget(body);
  auto* buttons = new QDialogButtonBox(dialog);
  auto* cancel = buttons->addButton(t.memoryCancel(), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("memoryClearCancel"));
  auto* confirm = buttons->addButton(t.memoryClearAllConfirm(), QDialogButtonBox::AcceptRole);
  confirm->setObjectName(QStringLiteral("memoryClearConfirm"));
  confirm->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  column->addWidget(buttons);
  QPointer<ScreenMemorySettings> self(this);
  connect(dialog, &QDialog::accepted, this, [self]() {
    if (!self) return;
    try {
      MemoryManager::instance().clearAll();
    } catch (const std::exception&) {
    }
    self->reload();
  });
  dialog->open();
  return dialog;
}

}  // namespace corvelle::app
