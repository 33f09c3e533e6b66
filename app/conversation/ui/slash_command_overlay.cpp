#include "conversation/ui/slash_command_overlay.h"

#include "l10n/gen/app_localizations.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace corvelle::app {

namespace {
constexpr int kSlashRowHeight = 48;
constexpr int kSlashHeaderHeight = 30;
constexpr int kSlashVisibleRows = 4;  // with the header, within a 250 high card

QString overlayCss(const QColor& c) { return c.name(QColor::HexArgb); }
}  // namespace

SlashCommandOverlay::SlashCommandOverlay(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("slashCommandOverlay"));
  const auto& l = AppLocalizations::current();
  setAccessibleName(l.slashOverlayName());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(4, 4, 4, 4);
  outer->setSpacing(0);
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("slashCommandHeader"));
  header->setFixedHeight(kSlashHeaderHeight);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(12, 0, 12, 0);
  _title = new QLabel(QStringLiteral(">_  ") + l.slashOverlayHeader(), header);
  _title->setObjectName(QStringLiteral("slashCommandTitle"));
  _hint = new QLabel(l.slashOverlayHint(), header);
  _hint->setObjectName(QStringLiteral("slashCommandHint"));
  for (auto* label : {_title, _hint}) label->setTextFormat(Qt::PlainText);
  headerRow->addWidget(_title);
  headerRow->addStretch(1);
  headerRow->addWidget(_hint);
  outer->addWidget(header);
  _scroll = new QScrollArea(this);
  _scroll->setObjectName(QStringLiteral("slashCommandScroll"));
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list = new QWidget(_scroll);
  _list->setObjectName(QStringLiteral("slashCommandList"));
  _listLayout = new QVBoxLayout(_list);
  _listLayout->setContentsMargins(0, 0, 0, 0);
  _listLayout->setSpacing(0);
  _scroll->setWidget(_list);
  outer->addWidget(_scroll);
  setTheme(_theme);
}

QSize SlashCommandOverlay::sizeHint() const {
  const int rows = std::min<int>(static_cast<int>(_rows.size()), kSlashVisibleRows);
  return {QFrame::sizeHint().width(), kSlashHeaderHeight + rows * kSlashRowHeight + 10};
}

void SlashCommandOverlay::setSuggestions(const QList<Row>& rows) {
  if (rows == _rows) return;
  _rows = rows;
  _selected = 0;
  rebuildRows();
  updateGeometry();
}

QString SlashCommandOverlay::selectedName() const {
  return _selected >= 0 && _selected < _rows.size() ? _rows.at(_selected).name : QString();
}

void SlashCommandOverlay::moveSelection(int step) {
  const int count = static_cast<int>(_rows.size());
  if (count == 0) return;
  _selected = ((_selected + step) % count + count) % count;
  restyleRows();
  if (_selected < _buttons.size()) _scroll->ensureWidgetVisible(_buttons.at(_selected), 0, 0);
}

void SlashCommandOverlay::rebuildRows() {
  while (auto* item = _listLayout->takeAt(0)) {
    if (auto* w = item->widget()) w->deleteLater();
    delete item;
  }
  _buttons.clear();
  for (int index = 0; index < _rows.size(); ++index) {
    const auto& row = _rows.at(index);
    auto* button = new QPushButton(_list);
    button->setObjectName(QStringLiteral("slashSuggestion_") + row.name);
    button->setAccessibleName(QStringLiteral("/") + row.name);
    button->setAccessibleDescription(row.description);
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setFixedHeight(kSlashRowHeight);
    // The composer keeps the focus while typing; a row is reached by mouse or by Tab order.
    button->setFocusPolicy(Qt::TabFocus);
    button->installEventFilter(this);
    auto* line = new QHBoxLayout(button);
    line->setContentsMargins(12, 4, 12, 4);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(0);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    // A left-to-right mark keeps the "/" in front of the word in right-to-left languages.
    auto* name = new QLabel(QStringLiteral("\u200E/") + row.name, button);
    name->setObjectName(QStringLiteral("slashSuggestionName"));
    name->setLayoutDirection(Qt::LeftToRight);
    nameRow->addWidget(name);
    if (!row.alias.isEmpty()) {
      auto* alias = new QLabel(QStringLiteral("\u200E/") + row.alias, button);
      alias->setObjectName(QStringLiteral("slashSuggestionAlias"));
      alias->setLayoutDirection(Qt::LeftToRight);
      nameRow->addWidget(alias);
    }
    nameRow->addStretch(1);
    lines->addLayout(nameRow);
    auto* description = new QLabel(row.description, button);
    description->setObjectName(QStringLiteral("slashSuggestionDescription"));
    description->setVisible(!row.description.isEmpty());
    lines->addWidget(description);
    line->addLayout(lines, 1);
    auto* enter = new QLabel(QStringLiteral("↵"), button);
    enter->setObjectName(QStringLiteral("slashSuggestionEnter"));
    line->addWidget(enter);
    for (auto* label : button->findChildren<QLabel*>()) {
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
      label->setTextFormat(Qt::PlainText);
    }
    const QString chosen = row.name;
    connect(button, &QPushButton::clicked, this, [this, chosen]() {
      if (onSelected) onSelected(chosen);
    });
    _listLayout->addWidget(button);
    _buttons.append(button);
  }
  _listLayout->addStretch(1);
  restyleRows();
}

void SlashCommandOverlay::restyleRows() {
  for (int index = 0; index < _buttons.size(); ++index) {
    auto* button = _buttons.at(index);
    const bool selected = index == _selected;
    button->setProperty("selected", selected);
    if (auto* enter = button->findChild<QLabel*>(QStringLiteral("slashSuggestionEnter"))) enter->setVisible(selected);
    button->style()->unpolish(button);
    button->style()->polish(button);
    for (auto* label : button->findChildren<QLabel*>()) {
      label->style()->unpolish(label);
      label->style()->polish(label);
    }
  }
}

bool SlashCommandOverlay::eventFilter(QObject* watched, QEvent* event) {
  auto* button = qobject_cast<QPushButton*>(watched);
  const int index = button ? static_cast<int>(_buttons.indexOf(button)) : -1;
  if (index >= 0 && event->type() == QEvent::ContextMenu) {
    auto* menuEvent = static_cast<QContextMenuEvent*>(event);
    // The menu key opens it at the row itself.
    const QPoint at = menuEvent->reason() == QContextMenuEvent::Mouse ? menuEvent->globalPos()
                                                                      : button->mapToGlobal(button->rect().center());
    showRowMenu(index, at);
    return true;
  }
  return QFrame::eventFilter(watched, event);
}

void SlashCommandOverlay::showRowMenu(int index, QPoint globalPos) {
  const auto& l = AppLocalizations::current();
  const QString name = _rows.at(index).name;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("slashSuggestionMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addAction(l.slashOverlayRun(), this, [this, name]() {
    if (onSelected) onSelected(name);
  });
  menu->addAction(l.slashOverlayComplete(), this, [this, name]() {
    if (onComplete) onComplete(name);
  });
  menu->popup(globalPos);
}

void SlashCommandOverlay::setTheme(const ChatColumnTheme& theme) {
  _theme = theme;
  setStyleSheet(QStringLiteral("#slashCommandOverlay{background:%1;border:1px solid %2;border-radius:12px;}"
                               "#slashCommandScroll,#slashCommandList,#slashCommandHeader{background:transparent;}"
                               "#slashCommandTitle{color:%4;font-weight:600;}"
                               "#slashCommandHint{color:%5;font-size:11px;}"
                               "QPushButton{border:none;border-radius:8px;text-align:left;background:transparent;}"
                               "QPushButton:hover,QPushButton:focus,QPushButton[selected=\"true\"]{background:%3;}"
                               "#slashSuggestionName{color:%4;font-weight:600;}"
                               "QPushButton[selected=\"true\"] #slashSuggestionName{color:%6;}"
                               "#slashSuggestionAlias{color:%5;font-size:11px;}"
                               "#slashSuggestionEnter{color:%6;font-size:15px;}"
                               "#slashSuggestionDescription{color:%5;font-size:12px;}")
                    .arg(overlayCss(theme.surfaceContainerHigh), overlayCss(theme.outline),
                         overlayCss(theme.surfaceContainerHighest), overlayCss(theme.onSurface),
                         overlayCss(theme.onSurfaceVariant), overlayCss(theme.primary)));
}

}  // namespace corvelle::app
