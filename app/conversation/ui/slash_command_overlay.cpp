/*
 * Shows the suggested slash commands as a scrolling column of flat buttons inside a framed popup.
 * A new list from the owner goes through setSuggestions, which stores it, rebuilds the buttons and
 * asks the parent layout to measure again; sizeHint then derives the height from the stored rows.
 * A click hands the row's name to the onSelected callback. Colours come from one style sheet on
 * the frame, matched by object name, so buttons built later pick them up without another setTheme
 * call.
 */
#include "conversation/ui/slash_command_overlay.h"

#include "l10n/gen/app_localizations.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace corvelle::app {

namespace {
constexpr int kSlashRowHeight = 48;
constexpr int kSlashVisibleRows = 5;

QString overlayCss(const QColor& c) { return c.name(QColor::HexArgb); }
}  // namespace

SlashCommandOverlay::SlashCommandOverlay(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("slashCommandOverlay"));
  setAccessibleName(AppLocalizations::current().slashOverlayName());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(4, 4, 4, 4);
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

// The height grows with the rows up to five, after which the list scrolls: 3 rows give 3 * 48 + 10
// = 154, and 5 or 20 rows give 250.
QSize SlashCommandOverlay::sizeHint() const {
  const int rows = std::min<int>(static_cast<int>(_rows.size()), kSlashVisibleRows);
  return {QFrame::sizeHint().width(), rows * kSlashRowHeight + 10};
}

void SlashCommandOverlay::setSuggestions(const QList<Row>& rows) {
  // Rows compare by name, description and alias; an equal list keeps the existing buttons, and
  // with them keyboard focus and scroll position.
  if (rows == _rows) return;
  _rows = rows;
  rebuildRows();
  updateGeometry();
}

void SlashCommandOverlay::rebuildRows() {
  // takeAt hands over the layout item but not its widget, so both are freed here. The button goes
  // through deleteLater because a click handler may set new suggestions while that button is still
  // emitting its signal. The trailing stretch has no widget.
  while (auto* item = _listLayout->takeAt(0)) {
    if (auto* w = item->widget()) w->deleteLater();
    delete item;
  }
  for (const auto& row : _rows) {
    auto* button = new QPushButton(_list);
    button->setObjectName(QStringLiteral("slashSuggestion_") + row.name);
    button->setAccessibleName(QStringLiteral("/") + row.name);
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setFixedHeight(kSlashRowHeight);
    auto* lines = new QVBoxLayout(button);
    lines->setContentsMargins(12, 4, 12, 4);
    lines->setSpacing(0);
    auto* name = new QLabel(QStringLiteral("/") + row.name, button);
    name->setObjectName(QStringLiteral("slashSuggestionName"));
    auto* description = new QLabel(row.description, button);
    description->setTextFormat(Qt::PlainText);
    description->setObjectName(QStringLiteral("slashSuggestionDescription"));
    for (auto* label : {name, description}) {
      // The labels cover the button, so mouse events must pass through them for hover and clicks
      // to reach it.
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
      // Plain text keeps markup characters in a name or description from being rendered as rich
      // text.
      label->setTextFormat(Qt::PlainText);
      lines->addWidget(label);
    }
    description->setVisible(!row.description.isEmpty());
    // Captured by value, since the loop's row is gone and _rows may have been replaced by the time
    // of the click.
    const QString chosen = row.name;
    connect(button, &QPushButton::clicked, this, [this, chosen]() {
      if (onSelected) onSelected(chosen);
    });
    _listLayout->addWidget(button);
  }
  // Takes up spare height so that a short list stays at the top.
  _listLayout->addStretch(1);
}

void SlashCommandOverlay::setTheme(const ChatColumnTheme& theme) {
  _theme = theme;
  // The # selectors must match the object names set in the constructor and rebuildRows.
  setStyleSheet(QStringLiteral("#slashCommandOverlay{background:%1;border:1px solid %2;border-radius:12px;}"
                               "#slashCommandScroll,#slashCommandList{background:transparent;}"
                               "QPushButton{border:none;border-radius:8px;text-align:left;background:transparent;}"
                               "QPushButton:hover,QPushButton:focus{background:%3;}"
                               "#slashSuggestionName{color:%4;font-weight:600;}"
                               "#slashSuggestionDescription{color:%5;font-size:12px;}")
                    .arg(overlayCss(theme.surfaceContainerHigh), overlayCss(theme.outline),
                         overlayCss(theme.surfaceContainerHighest), overlayCss(theme.onSurface),
                         overlayCss(theme.onSurfaceVariant)));
}

}  // namespace corvelle::app
