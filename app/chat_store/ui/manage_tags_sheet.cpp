/*
 * Builds the sheet for editing one chat's tags. The constructor makes the fixed parts once, the
 * header, intro and custom tag field, while rebuild() replaces the two changing parts, the chat's
 * own chips and the suggestions. Changes, typed or clicked, go through addTag or removeTag: they
 * write to ChatTagsManager, update the local _currentTags, rebuild the chips from that list and
 * then call _onTagsChanged. The callback therefore runs when the sheet already shows the new
 * state.
 */
#include "chat_store/ui/manage_tags_sheet.h"

#include "chat_store/chat_tags_manager.h"
#include "chat_store/ui/chat_store_texts.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// Also the index of the empty column after the chips: they fill columns 0 to 3, and column 4 takes
// the spare width.
constexpr int kChipsPerRow = 4;

// A built-in category brings its own colour; other tags take the palette's highlight colour.
QColor tagColor(const QString& tag, const QPalette& palette) {
  if (auto category = TagCategory::find(tag)) return QColor::fromRgba(category->color);
  return palette.color(QPalette::Highlight);
}

QLabel* sectionTitle(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont f = label->font();
  f.setPointSizeF(f.pointSizeF() * 0.9);
  f.setWeight(QFont::DemiBold);
  label->setFont(f);
  label->setStyleSheet(QStringLiteral("color: palette(placeholder-text);"));
  return label;
}

QToolButton* chip(const QString& text, const QColor& color, bool checkable, bool checked, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(text);
  b->setCheckable(checkable);
  b->setChecked(checked);
  // Border and text use the full colour, a checked background the same colour at alpha 0.2,
  // written as #33 followed by the RGB digits, which style sheets read as alpha first.
  QColor tint = color;
  tint.setAlphaF(0.2f);
  b->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: 1px solid %1; border-radius: 12px;"
                                  " padding: 3px 10px; background: transparent; }"
                                  "QToolButton:checked { background: %2; }")
                       .arg(color.name(), tint.name(QColor::HexArgb)));
  return b;
}

// The chips move into the new box, which then owns them. With 4 per row, the chip at index 5 lands
// in row 1, column 1.
QWidget* chipRows(const QList<QToolButton*>& chips, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(6);
  for (int i = 0; i < chips.size(); ++i) {
    chips[i]->setParent(box);
    grid->addWidget(chips[i], i / kChipsPerRow, i % kChipsPerRow, Qt::AlignLeft);
  }
  grid->setColumnStretch(kChipsPerRow, 1);
  return box;
}

}  // namespace

// _currentTags is loaded with _chatUuid, which works because the header declares _chatUuid first
// and members are initialised in that order. rebuild() comes last, since it needs _layout and
// inserts at a position counted from the header and intro.
ManageTagsSheet::ManageTagsSheet(QString chatUuid, std::function<void()> onTagsChanged, QWidget* parent)
    : QWidget(parent),
      _chatUuid(std::move(chatUuid)),
      _onTagsChanged(std::move(onTagsChanged)),
      _currentTags(ChatTagsManager::getTagsForChat(_chatUuid)) {
  setObjectName(QStringLiteral("manageTagsSheet"));
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(20, 16, 20, 16);
  _layout->setSpacing(10);

  auto* header = new QHBoxLayout();
  auto* title = new QLabel(chat_store_texts::manageTags(), this);
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.25);
  title->setFont(bold);
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("tagsClose"));
  close->setText(QStringLiteral("✕"));
  close->setAutoRaise(true);
  connect(close, &QToolButton::clicked, this, &ManageTagsSheet::closeRequested);
  header->addWidget(title, 1);
  header->addWidget(close);
  _layout->addLayout(header);
  auto* intro = new QLabel(chat_store_texts::tagsIntro(), this);
  intro->setStyleSheet(QStringLiteral("color: palette(placeholder-text);"));
  _layout->addWidget(intro);

  _layout->addWidget(sectionTitle(chat_store_texts::addCustomTag(), this));
  auto* row = new QHBoxLayout();
  _field = new QLineEdit(this);
  _field->setObjectName(QStringLiteral("tagField"));
  _field->setPlaceholderText(chat_store_texts::tagHint());
  auto* addButton = new QPushButton(chat_store_texts::add(), this);
  addButton->setObjectName(QStringLiteral("tagAdd"));
  connect(addButton, &QPushButton::clicked, this, &ManageTagsSheet::addCustomTag);
  connect(_field, &QLineEdit::returnPressed, this, &ManageTagsSheet::addCustomTag);
  row->addWidget(_field, 1);
  row->addWidget(addButton);
  _layout->addLayout(row);

  rebuild();
}

// Typing "  Work " adds "work". For an empty or already present tag nothing happens and the text
// stays in the field.
void ManageTagsSheet::addCustomTag() {
  const QString tag = _field->text().trimmed().toLower();
  if (tag.isEmpty() || _currentTags.contains(tag)) return;
  addTag(tag);
  _field->clear();
}

void ManageTagsSheet::addTag(const QString& tag) {
  ChatTagsManager::addTag(_chatUuid, tag);
  const QString t = tag.toLower();
  if (!_currentTags.contains(t)) _currentTags.append(t);
  rebuild();
  if (_onTagsChanged) _onTagsChanged();
}

void ManageTagsSheet::removeTag(const QString& tag) {
  ChatTagsManager::removeTag(_chatUuid, tag);
  _currentTags.removeAll(tag.toLower());
  rebuild();
  if (_onTagsChanged) _onTagsChanged();
}

void ManageTagsSheet::rebuild() {
  // The chat's tags sit above the custom tag field, everything else below it.
  if (_current) {
    // This can run inside a click on a chip of the old widget, so that chip must outlive the call:
    // the widget is taken off the sheet at once, which also removes it from _layout, but deleted
    // only when the event loop runs again.
    _current->hide();
    _current->setParent(nullptr);
    _current->deleteLater();
  }
  _current = new QWidget(this);
  auto* top = new QVBoxLayout(_current);
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(10);
  if (!_currentTags.isEmpty()) {
    top->addWidget(sectionTitle(chat_store_texts::currentTags(), _current));
    QList<QToolButton*> chips;
    for (const QString& tag : _currentTags) {
      auto* c =
          chip(QStringLiteral("#") + tag + QStringLiteral("  ✕"), tagColor(tag, palette()), false, false, _current);
      c->setObjectName(QStringLiteral("currentTag_") + tag);
      connect(c, &QToolButton::clicked, this, [this, tag] { removeTag(tag); });
      chips.append(c);
    }
    top->addWidget(chipRows(chips, _current));
  }
  _current->setVisible(!_currentTags.isEmpty());
  // Position 2 is right after the header at 0 and the intro at 1; the old widget has already left
  // the layout, so the number stays correct.
  _layout->insertWidget(2, _current);

  if (_sections) {
    _sections->hide();
    _sections->setParent(nullptr);
    _sections->deleteLater();
  }
  _sections = new QWidget(this);
  auto* layout = new QVBoxLayout(_sections);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);

  auto toggleChip = [this](const QString& tag, const QColor& color, const QString& label) {
    auto* c = chip(label, color, true, _currentTags.contains(tag), _sections);
    // Connected after chip() has set the checked state, so building the sheet does not count as a
    // toggle. Otherwise a rebuild with a checked chip would call addTag, which rebuilds again.
    connect(c, &QToolButton::toggled, this, [this, tag](bool on) {
      if (on)
        addTag(tag);
      else
        removeTag(tag);
    });
    return c;
  };
  layout->addWidget(sectionTitle(chat_store_texts::quickAdd(), _sections));
  QList<QToolButton*> quick;
  for (const TagCategory& category : TagCategory::all()) {
    auto* c = toggleChip(category.key, QColor::fromRgba(category.color), QStringLiteral("● #") + category.key);
    c->setObjectName(QStringLiteral("quickTag_") + category.key);
    quick.append(c);
  }
  layout->addWidget(chipRows(quick, _sections));

  QStringList recent;
  // The categories are removed after the ten most used tags were fetched, so fewer than ten may
  // remain; with none left the section is omitted.
  for (const QString& tag : ChatTagsManager::getMostUsedTags(10))
    if (!TagCategory::find(tag)) recent.append(tag);
  if (!recent.isEmpty()) {
    layout->addWidget(sectionTitle(chat_store_texts::recentTags(), _sections));
    QList<QToolButton*> chips;
    for (const QString& tag : recent) {
      auto* c = toggleChip(tag, palette().color(QPalette::Highlight), QStringLiteral("#") + tag);
      c->setObjectName(QStringLiteral("recentTag_") + tag);
      chips.append(c);
    }
    layout->addWidget(chipRows(chips, _sections));
  }

  auto* hint = new QLabel(chat_store_texts::importantHint(), _sections);
  hint->setWordWrap(true);
  hint->setStyleSheet(QStringLiteral("background: palette(alternate-base); border-radius: 8px; padding: 8px;"));
  layout->addWidget(hint);
  layout->addStretch(1);
  _layout->addWidget(_sections, 1);
}

}  // namespace corvelle::app
