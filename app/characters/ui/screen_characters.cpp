/*
 * Shows the character cards as a searchable grid and runs what can be done with one: details,
 * chat, import, export, edit and delete. The search text and the stored cards go into the rebuild,
 * which makes the whole grid anew; a tile then opens a detail sheet, whose buttons lead to the
 * longer actions. Those are coroutines that wait for dialogs without blocking the UI, so they hold
 * the screen by a QPointer and test it after a wait. Import, delete and edit end by rebuilding,
 * which is how the grid learns of a change in the store.
 */
#include "characters/ui/screen_characters.h"

#include "characters/character_import.h"
#include "characters/character_manager.h"
#include "characters/character_relationship.h"
#include "characters/ui/character_avatar.h"
#include "characters/ui/rp_identity_sheet.h"
#include "characters/ui/screen_character_editor.h"
#include "l10n/gen/app_localizations.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "telemetry/analytics_events.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcorosignal.h>
#include <QCoroThread>

namespace corvelle::app {

namespace {

void logEvent(const AnalyticsEvent& event) { FirebaseAnalyticsManager::instance().logEvent(event.name, event.params); }

// Turns the reason a card was refused into localized text. A value that matches none of the cases
// leaves the switch and gets the general failure text at the end.
QString importMessage(CharacterImportError::Reason reason) {
  const auto& l = AppLocalizations::current();
  using R = CharacterImportError::Reason;
  switch (reason) {
    case R::NotPng:
      return l.charactersImportNotPng();
    case R::NoCharaChunk:
      return l.charactersImportNoChara();
    case R::CorruptChara:
      return l.charactersImportCorruptChara();
    case R::NotJson:
      return l.charactersImportNotJson();
    case R::NotCardJson:
      return l.charactersImportNotCard();
    case R::NoDataObject:
      return l.charactersImportNoData();
    case R::UnsupportedFormat:
      return l.charactersImportUnsupported();
    case R::NoName:
      return l.charactersImportNoName();
    case R::TooLarge:
      return l.charactersImportTooLarge();
    case R::CharaTooLarge:
      return l.charactersImportCharaTooLarge();
    case R::BadChecksum:
      return l.charactersImportBadChecksum();
    case R::TooDeep:
      return l.charactersImportTooDeep();
    case R::ImageTooLarge:
      return l.charactersImportImageTooLarge();
    case R::TextTooLong:
      return l.charactersImportTextTooLong();
    case R::NotAFile:
      return l.charactersImportNotAFile();
  }
  return l.charactersImportFailed();
}

// Card texts may be megabytes long; laying out more than a screenful of one holds the UI
// for seconds, so only its head is laid out.
constexpr qsizetype kLineChars = 300;
// The limit grows with the lines the caller will display: 300 characters for a name, 1200 for a
// greeting of four lines, 1500 for a description of five.
QString shown(const QString& text, qsizetype lines = 1) { return cutAtCodePoint(text, lines * kLineChars); }

QColor avatarFill(const QWidget* w) { return w->palette().color(QPalette::Mid); }
QColor avatarInk(const QWidget* w) { return w->palette().color(QPalette::BrightText); }

// Makes a square label twice the radius on a side, so radius 32 gives 64 by 64. The parent must
// not be null: its pixel ratio and palette decide how the picture is drawn.
QLabel* avatarLabel(const CharacterCard& card, int radius, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("characterAvatar"));
  label->setPixmap(characterAvatar(card, radius, parent->devicePixelRatioF(), avatarFill(parent), avatarInk(parent)));
  label->setFixedSize(radius * 2, radius * 2);
  return label;
}

}  // namespace

// Holds one set of file dialogs for the whole process, filled in on first use. The reference is
// mutable, so a callback replaced here serves the later calls too. A cancelled dialog gives an
// empty path, which the callers test for.
CharacterFileDialogs& CharacterFileDialogs::instance() {
  static CharacterFileDialogs dialogs = [] {
    CharacterFileDialogs d;
    d.pickImportFile = [](QWidget* parent) {
      // Both spellings of the extensions are listed because file name filters can be
      // case-sensitive on some platforms.
      return QFileDialog::getOpenFileName(
          parent, QString(), QString(),
          AppLocalizations::current().charactersCardFiles() + QStringLiteral(" (*.png *.json *.PNG *.JSON)"));
    };
    d.pickExportPath = [](QWidget* parent, QString name) {
      // The dialog starts in the documents folder with the proposed name already filled in.
      return QFileDialog::getSaveFileName(
          parent, QString(), platform::AppPaths::documentsDir() + QLatin1Char('/') + name,
          AppLocalizations::current().charactersCardFiles() + QStringLiteral(" (*.json)"));
    };
    d.pickImage = [](QWidget* parent) {
      return QFileDialog::getOpenFileName(parent, QString(), QString(),
                                          AppLocalizations::current().charactersImageFiles() +
                                              QStringLiteral(" (*.png *.jpg *.jpeg *.webp *.gif *.bmp)"));
    };
    return d;
  }();
  return dialogs;
}

// Keeps the cards whose name or one of whose tags contains the query, in their given order. Case
// and outer spaces do not count, so " ELF " finds a card tagged "elf"; a blank query returns the
// full list.
QList<CharacterCard> ScreenCharacters::matching(const QList<CharacterCard>& cards, const QString& search) {
  const QString query = search.trimmed().toLower();
  if (query.isEmpty()) return cards;
  QList<CharacterCard> out;
  for (const auto& card : cards) {
    bool hit = card.name.toLower().contains(query);
    // The hits are gathered in one flag, so a card that matches by name and by two tags is still
    // added once.
    for (const auto& tag : card.tags) hit = hit || tag.toLower().contains(query);
    if (hit) out << card;
  }
  return out;
}

// Builds the fixed parts, the title bar, search field, scroll area and empty notice, and leaves
// the grid to the rebuild. The surface may be null; it is needed just for closing the dialog when
// a chat starts.
ScreenCharacters::ScreenCharacters(QDialog* surface, QWidget* parent) : QWidget(parent), _surface(surface) {
  const auto& l10n = AppLocalizations::current();
  setObjectName(QStringLiteral("screenCharacters"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 16);
  auto* bar = new QHBoxLayout;
  auto* title = new QLabel(l10n.charactersTitle(), this);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.5);
  big.setBold(true);
  title->setFont(big);
  bar->addWidget(title, 1);
  auto* importButton = new QToolButton(this);
  importButton->setObjectName(QStringLiteral("charactersImport"));
  importButton->setText(QStringLiteral("⤓"));
  importButton->setToolTip(l10n.charactersImportTooltip());
  importButton->setAccessibleName(l10n.charactersImportTooltip());
  // The click handler cannot wait for a coroutine, so the task is detached and runs on after the
  // handler returns.
  connect(importButton, &QToolButton::clicked, this, [this]() { platform::detach(importCard(), "character import"); });
  bar->addWidget(importButton);
  auto* add = new QToolButton(this);
  add->setObjectName(QStringLiteral("charactersCreate"));
  add->setText(QStringLiteral("+"));
  add->setToolTip(l10n.charactersCreateTooltip());
  add->setAccessibleName(l10n.charactersCreateTooltip());
  connect(add, &QToolButton::clicked, this,
          [this]() { platform::detach(openEditor(std::nullopt), "character editor"); });
  bar->addWidget(add);
  column->addLayout(bar);

  _search = new QLineEdit(this);
  _search->setObjectName(QStringLiteral("charactersSearch"));
  _search->setPlaceholderText(l10n.charactersSearchHint());
  _search->setClearButtonEnabled(true);
  // Each change of the text reads the cards again and replaces the grid. The signal's text
  // argument is dropped; the rebuild reads the field itself.
  connect(_search, &QLineEdit::textChanged, this, &ScreenCharacters::rebuild);
  column->addWidget(_search);

  _scroll = new QScrollArea(this);
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(_scroll, 1);
  _empty = new QLabel(l10n.charactersNoneFound(), this);
  _empty->setObjectName(QStringLiteral("charactersEmpty"));
  _empty->setAlignment(Qt::AlignCenter);
  column->addWidget(_empty, 1);
  // This has to come last: the rebuild uses the search field, the scroll area and the empty notice
  // made above.
  rebuild();
}

// The ids of the cards that passed the search, in grid order. Rows for unreadable files are not
// among them.
QStringList ScreenCharacters::shownIds() const { return _shown; }

// Builds the button for one card. The rebuild must have set the grid and the tile width first, as
// the tile is a child of the one and sized by the other.
QWidget* ScreenCharacters::tile(const CharacterCard& card) {
  auto* button = new QPushButton(_grid);
  button->setObjectName(QStringLiteral("characterTile_") + card.id);
  // A width of 180 gives a height of 180 / 0.8 = 225.
  button->setFixedSize(_tileWidth, int(_tileWidth / 0.8));
  button->setCursor(Qt::PointingHandCursor);
  auto* layout = new QVBoxLayout(button);
  layout->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  auto* avatar = avatarLabel(card, 32, button);
  layout->addWidget(avatar, 0, Qt::AlignHCenter);
  auto* name = new QLabel(button);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  name->setTextFormat(Qt::PlainText);
  // The text is cut to its head before it is measured, then elided to the tile's width less 16
  // pixels. The bold font must be set before this, since the measuring uses the label's own font.
  name->setText(name->fontMetrics().elidedText(shown(card.name), Qt::ElideRight, _tileWidth - 16));
  name->setAlignment(Qt::AlignCenter);
  layout->addWidget(name);
  if (!card.tags.isEmpty()) {
    auto* tag = new QLabel(button);
    QFont small = tag->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    tag->setFont(small);
    tag->setTextFormat(Qt::PlainText);
    tag->setText(tag->fontMetrics().elidedText(shown(card.tags.first()), Qt::ElideRight, _tileWidth - 16));
    tag->setAlignment(Qt::AlignCenter);
    layout->addWidget(tag);
  }
  // The labels cover much of the button, so they let mouse events through; otherwise a click on
  // the name or avatar might not press the tile.
  for (auto* label : button->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The card is captured by value because the list it comes from is local to the rebuild and gone
  // by the time of a click.
  connect(button, &QPushButton::clicked, this, [this, card]() { openDetail(card); });
  return button;
}

// Rereads the store, filters by the search field and lays out tiles first, then the rows for
// unreadable files. The tile width it leaves behind is what the resize handler compares against.
void ScreenCharacters::rebuild() {
  // A fresh grid each time: the tiles, rows and stretches of the last search go with the old one.
  _grid = new QWidget;
  _gridLayout = new QGridLayout(_grid);
  _gridLayout->setSpacing(12);
  _shown.clear();
  const auto cards = matching(CharacterManager::all(), _search->text());
  // Tiles at most 180 wide, 12 apart, four wide for every five high.
  const int room = qMax(width(), 400) - 66;
  // This divides by 192, a tile and its gap, rounding up, so tiles shrink below 180 to fill the
  // row. At a width of 800 the room is 734, which gives 937 / 192 = 4 columns and tiles of (734 -
  // 36) / 4 = 174. Widths under 400 count as 400: room 334, 2 columns, tiles of 161.
  const int columns = qMax(1, (room + 12 + 191) / 192);
  _tileWidth = qMin(180, (room - 12 * (columns - 1)) / columns);
  for (int i = 0; i < cards.size(); ++i) {
    // Cards fill row by row: with 4 columns, the card at index 5 lands in row 1, column 1.
    _gridLayout->addWidget(tile(cards[i]), i / columns, i % columns);
    _shown << cards[i].id;
  }
  // The first row below the tiles, rounded up: 9 cards in 4 columns take (9 + 3) / 4 = 3 rows, so
  // the next is row 3. With no cards it is row 0.
  int nextRow = int(cards.size() + columns - 1) / columns;
  // Files that gave no card are listed, so a card that cannot load does not just vanish.
  const QStringList unreadable =
      _search->text().trimmed().isEmpty() ? CharacterManager::unreadableFiles() : QStringList();
  // Each such row spans all columns. While a search is typed in the list is empty, since these
  // files have no name or tags to match.
  for (const QString& file : unreadable) _gridLayout->addWidget(unreadableRow(file), nextRow++, 0, 1, columns);
  // The empty row and column past the last ones take up the spare room, which keeps the tiles
  // together at the top left.
  _gridLayout->setRowStretch(nextRow, 1);
  _gridLayout->setColumnStretch(columns, 1);
  // The scroll area owns its widget and deletes the previous grid at once, with its tiles and
  // rows. A pointer to an old tile must not be used after this.
  _scroll->setWidget(_grid);
  // Either the grid or the empty notice is visible, not both. Unreadable files alone are enough to
  // show the grid.
  const bool any = !cards.isEmpty() || !unreadable.isEmpty();
  _scroll->setVisible(any);
  _empty->setVisible(!any);
}

QWidget* ScreenCharacters::unreadableRow(const QString& fileName) {
  const auto& l10n = AppLocalizations::current();
  auto* row = new QFrame(_grid);
  row->setObjectName(QStringLiteral("characterUnreadable"));
  row->setFrameShape(QFrame::StyledPanel);
  auto* line = new QHBoxLayout(row);
  auto* label = new QLabel(row);
  label->setObjectName(QStringLiteral("characterUnreadableName"));
  // The file name is shown as plain text, so characters that look like markup stay as they are.
  label->setTextFormat(Qt::PlainText);
  label->setText(l10n.charactersUnreadableFile(fileName));
  label->setWordWrap(true);
  line->addWidget(label, 1);
  auto* remove = new QPushButton(l10n.charactersDelete(), row);
  remove->setObjectName(QStringLiteral("characterUnreadableDelete"));
  QPointer<ScreenCharacters> self(this);
  connect(remove, &QPushButton::clicked, this, [self, fileName]() {
    // Deleting ends in a rebuild that destroys this very row, so the work is done in a coroutine
    // of the screen and not in the row.
    if (self) platform::detach(self->deleteUnreadable(fileName), "character file delete");
  });
  line->addWidget(remove);
  return row;
}

// Asks first, then removes the file and refreshes the grid. The name is taken by value because the
// coroutine still needs it after the wait, when the row that supplied it may be gone.
QCoro::Task<> ScreenCharacters::deleteUnreadable(QString fileName) {
  QPointer<ScreenCharacters> self(this);
  const auto& l10n = AppLocalizations::current();
  // The box is a child of the screen and dies with it; the QPointer makes that visible after the
  // wait.
  QPointer<QMessageBox> ask =
      new QMessageBox(QMessageBox::Question, l10n.charactersDelete(), l10n.charactersUnreadableDeleteQuestion(fileName),
                      QMessageBox::NoButton, this);
  ask->setObjectName(QStringLiteral("characterUnreadableAsk"));
  ask->setTextFormat(Qt::PlainText);
  QPushButton* no = ask->addButton(l10n.charactersCancel(), QMessageBox::RejectRole);
  QAbstractButton* yes = ask->addButton(l10n.charactersDelete(), QMessageBox::DestructiveRole);
  yes->setObjectName(QStringLiteral("characterUnreadableConfirm"));
  // Enter keeps the file: deleting takes a deliberate click.
  ask->setDefaultButton(no);
  ask->open();
  co_await qCoro(ask.data(), &QMessageBox::finished);
  // The clicked button has to be read before the box is let go. A box that no longer exists, or
  // one closed in another way, counts as a no.
  const bool confirmed = ask && ask->clickedButton() == yes;
  if (ask) ask->deleteLater();
  if (!confirmed || !self) co_return;
  try {
    CharacterManager::removeUnreadable(fileName);
  } catch (const std::exception&) {
    showMessage(l10n.charactersImportFailed(), 4000);
  }
  // The rebuild runs after a failure as well, so the grid shows what the store holds.
  rebuild();
}

// Rebuilds when the tile width would change. From 800 to 801 pixels it stays 174 and nothing
// happens; at 802 it becomes (736 - 36) / 4 = 175 and the grid is made anew. The formula is the
// one in the rebuild, and the two must be changed together.
void ScreenCharacters::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int room = qMax(width(), 400) - 66;
  const int tileWidth =
      qMin(180, (room - 12 * (qMax(1, (room + 12 + 191) / 192) - 1)) / qMax(1, (room + 12 + 191) / 192));
  if (tileWidth != _tileWidth) rebuild();
}

void ScreenCharacters::showMessage(const QString& text, int durationMs) {
  SnackBar snack{text, durationMs, AppLocalizations::current().charactersClose(), {}};
  showSnackBarIfPossible(this, snack);
}

// Opens the sheet for one card and returns at once, without waiting for a choice. The sheet
// deletes itself when closed, so the returned pointer is good until then. The handlers carry their
// own copy of the card.
QDialog* ScreenCharacters::openDetail(const CharacterCard& card) {
  const auto& l10n = AppLocalizations::current();
  auto* sheet = new QDialog(this);
  sheet->setObjectName(QStringLiteral("characterDetail"));
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowTitle(shown(card.name));
  auto* column = new QVBoxLayout(sheet);
  auto* head = new QHBoxLayout;
  head->addWidget(avatarLabel(card, 28, sheet));
  auto* names = new QVBoxLayout;
  // Card texts are shown as typed: an imported card's markup is not rendered.
  auto* name = new QLabel(sheet);
  name->setTextFormat(Qt::PlainText);
  QFont big = name->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  name->setFont(big);
  name->setText(QFontMetrics(big).elidedText(shown(card.name), Qt::ElideRight, 520));
  names->addWidget(name);
  if (!card.creator.isEmpty()) {
    auto* creator = new QLabel(l10n.charactersByCreator(shown(card.creator)), sheet);
    creator->setTextFormat(Qt::PlainText);
    names->addWidget(creator);
  }
  head->addLayout(names, 1);
  column->addLayout(head);
  // Limits a text twice: by characters before layout, and by height afterwards. A description of 5
  // lines is cut at 1500 characters and shown in at most five line heights plus 4 pixels.
  const auto addText = [&](const QString& text, int lines, bool italic) {
    auto* label = new QLabel(shown(text, lines), sheet);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setItalic(italic);
    label->setFont(font);
    label->setMaximumHeight(label->fontMetrics().lineSpacing() * lines + 4);
    label->setMaximumWidth(520);
    column->addWidget(label);
  };
  if (!card.description.isEmpty()) addText(card.description, 5, false);
  if (!card.firstMes.isEmpty()) addText(QStringLiteral("\"") + card.firstMes + QStringLiteral("\""), 3, true);
  if (card.capabilities && card.capabilities->mascot) {
    auto* mascot = new QCheckBox(l10n.charactersShowMascot(), sheet);
    mascot->setObjectName(QStringLiteral("characterMascotSwitch"));
    mascot->setToolTip(l10n.charactersShowMascotSubtitle());
    // The stored state is set before the signal is connected, so showing the sheet does not write
    // the preference back.
    mascot->setChecked(MascotPrefs::mascotEnabled(card));
    // Toggling writes a preference, so the switch is disabled while the preferences are not open.
    mascot->setEnabled(platform::Preferences::isOpen());
    connect(mascot, &QCheckBox::toggled, sheet, [card](bool on) { MascotPrefs::setMascotEnabled(card, on); });
    column->addWidget(mascot);
    auto* sub = new QLabel(l10n.charactersShowMascotSubtitle(), sheet);
    sub->setEnabled(false);
    column->addWidget(sub);
  }
  auto* startButton = new QPushButton(l10n.charactersStartChat(), sheet);
  startButton->setObjectName(QStringLiteral("characterStartChat"));
  startButton->setDefault(true);
  column->addWidget(startButton);
  QPointer<ScreenCharacters> self(this);
  // The sheet closes first and the chat is started by the screen, because the coroutine has to
  // outlive the sheet. Closing merely schedules the deletion, so the captures stay valid until the
  // handler ends.
  connect(startButton, &QPushButton::clicked, sheet, [self, sheet, card]() {
    sheet->close();
    if (self) platform::detach(self->start(card), "character chat");
  });
  auto* row = new QHBoxLayout;
  // Adds a button that closes the sheet and then runs its action. The outer lambda may capture by
  // reference as it is called just within this method; the click handler runs later and therefore
  // copies the sheet pointer and the action.
  const auto small = [&](const QString& text, const QString& objectName, std::function<void()> action) {
    auto* button = new QPushButton(text, sheet);
    button->setObjectName(objectName);
    connect(button, &QPushButton::clicked, sheet, [sheet, action]() {
      sheet->close();
      action();
    });
    row->addWidget(button);
  };
  // Built-in cards get neither edit nor delete; export is offered for all cards.
  if (!card.isBuiltIn)
    small(l10n.charactersEdit(), QStringLiteral("characterEdit"), [self, card]() {
      if (self) platform::detach(self->openEditor(card), "character editor");
    });
  small(l10n.charactersExport(), QStringLiteral("characterExport"), [self, card]() {
    if (self) self->exportCard(card);
  });
  if (!card.isBuiltIn)
    small(l10n.charactersDelete(), QStringLiteral("characterDelete"), [self, card]() {
      try {
        CharacterManager::remove(card.id);
      } catch (const std::exception&) {
      }
      // A failed removal is caught above, and the rebuild then shows the card again if the store
      // still has it.
      if (self) self->rebuild();
    });
  column->addLayout(row);
  sheet->open();
  return sheet;
}

// Lets the user pick the opening message and gives it back, or none when the sheet is dismissed.
// The card is taken by value since the coroutine runs past the caller's statement.
QCoro::Task<std::optional<QString>> chooseGreeting(QWidget* context, CharacterCard card) {
  QPointer<QDialog> sheet = new QDialog(context);
  sheet->setObjectName(QStringLiteral("characterGreetingChooser"));
  sheet->setWindowTitle(AppLocalizations::current().charactersChooseGreeting());
  auto* column = new QVBoxLayout(sheet);
  auto* title = new QLabel(AppLocalizations::current().charactersChooseGreeting(), sheet);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  column->addWidget(title);
  // Shared between the row handlers and this coroutine, so the choice stays readable after the
  // sheet and its handlers are gone.
  auto chosen = std::make_shared<std::optional<QString>>();
  // A card may carry hundreds of greetings: the rows scroll below the title, and the sheet
  // never grows past the screen.
  auto* scroll = new QScrollArea(sheet);
  scroll->setObjectName(QStringLiteral("characterGreetingScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* rows = new QWidget(scroll);
  auto* rowsColumn = new QVBoxLayout(rows);
  rowsColumn->setContentsMargins(0, 0, 0, 0);
  // The card's first message is row 0 and the alternates follow, so alternate number 0 is the row
  // named characterGreeting_1.
  const QStringList greetings = QStringList{card.firstMes} + card.alternateGreetings;
  for (int i = 0; i < greetings.size(); ++i) {
    auto* option = new QPushButton(rows);
    option->setObjectName(QStringLiteral("characterGreeting_%1").arg(i));
    auto* layout = new QVBoxLayout(option);
    auto* text = new QLabel(shown(greetings[i], 4), option);
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    text->setMaximumHeight(text->fontMetrics().lineSpacing() * 4 + 4);
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(text);
    // A button sizes itself by its own text, not by the label laid inside it: the row takes
    // the label's wrapped height (at most four lines) and the layout's margins.
    option->setMinimumWidth(360);
    const QMargins margins = layout->contentsMargins();
    const int textWidth = 360 - margins.left() - margins.right();
    // With margins of 9 on both sides the text has 342 pixels, and its wrapped height is capped at
    // the label's maximum. The line below raises the result to at least one line height, so an
    // empty greeting still has a row to click.
    const int textHeight = std::min(text->heightForWidth(textWidth), text->maximumHeight());
    option->setMinimumHeight(std::max(textHeight, text->fontMetrics().lineSpacing()) + margins.top() +
                             margins.bottom());
    const QString greeting = greetings[i];
    // The choice is stored before the sheet is accepted, because accepting ends the wait and the
    // coroutine then reads it.
    QObject::connect(option, &QPushButton::clicked, sheet, [sheet, chosen, greeting]() {
      *chosen = greeting;
      sheet->accept();
    });
    rowsColumn->addWidget(option);
  }
  rowsColumn->addStretch();
  scroll->setWidget(rows);
  column->addWidget(scroll, 1);
  const int rowsHeight = rows->sizeHint().height();
  // Sideways scrolling is off, so the width of the vertical bar is added to keep it from taking
  // room from the rows.
  scroll->setMinimumWidth(rows->sizeHint().width() + scroll->verticalScrollBar()->sizeHint().width());
  // Without a context or its screen the primary screen is used, and without that a height of 768
  // is assumed.
  const QScreen* screen = context && context->screen() ? context->screen() : QGuiApplication::primaryScreen();
  const int room = screen ? screen->availableGeometry().height() : 768;
  const QMargins margins = column->contentsMargins();
  const int chrome = title->sizeHint().height() + column->spacing() + margins.top() + margins.bottom();
  // The sheet's frame takes some of the room as well.
  const int most = std::max(room * 9 / 10 - chrome, title->fontMetrics().lineSpacing() * 4);
  scroll->setMinimumHeight(std::min(rowsHeight, most));
  sheet->setMaximumHeight(room);
  sheet->resize(sheet->sizeHint().width(), std::min(sheet->sizeHint().height(), room * 9 / 10));
  sheet->open();
  co_await qCoro(sheet.data(), &QDialog::finished);
  if (sheet) sheet->deleteLater();
  co_return *chosen;
}

// Runs in a fixed order: greeting, identity question, creating the chat, logging, closing the
// surface, opening the chat. A failure to create the chat ends it before anything is logged or
// closed.
QCoro::Task<> ScreenCharacters::start(CharacterCard card) {
  QPointer<ScreenCharacters> self(this);
  std::optional<QString> greeting;
  if (!card.alternateGreetings.isEmpty()) {
    auto choosing = chooseGreeting(this, card);
    greeting = co_await std::move(choosing);
    // Dismissing the chooser cancels the start. A card without alternates skips the chooser, and
    // the launcher then receives no greeting.
    if (!greeting || !self) co_return;
  }
  {
    // No result of this question is looked at: the chat is created whatever was answered.
    auto asking = askIdentityOnFirstChat(this);
    co_await std::move(asking);
  }
  QString chatId;
  try {
    chatId = CharacterChatLauncher::startChat(card, greeting);
  } catch (const std::exception&) {
    co_return;
  }
  logEvent(analytics_events::characterChatStarted(card.id, card.isBuiltIn));
  // The screen may have gone during the question. The chat is then created and logged, but not
  // opened from here.
  if (!self) co_return;
  // Closing the surface may take the screen with it, so the line after it uses just the local chat
  // id.
  if (self->_surface) closeSurface(self->_surface, QVariant());
  CharacterChatLauncher::openChat(chatId);
}

// Shows the disclaimer until it has been accepted once, asks for a file, prepares the card on a
// worker thread and commits it on this one. A cancelled step ends the import without a message.
QCoro::Task<> ScreenCharacters::importCard() {
  QPointer<ScreenCharacters> self(this);
  const auto& l10n = AppLocalizations::current();
  auto& prefs = platform::Preferences::instance();
  const QString disclaimerKey = QString::fromLatin1(CharacterImport::kDisclaimerKey);
  if (!prefs.getBool(disclaimerKey, false)) {
    QPointer<QDialog> dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("characterImportDisclaimer"));
    dialog->setWindowTitle(l10n.charactersImportDisclaimerTitle());
    auto* column = new QVBoxLayout(dialog);
    auto* title = new QLabel(l10n.charactersImportDisclaimerTitle(), dialog);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    auto* body = new QLabel(l10n.charactersImportDisclaimerBody(), dialog);
    body->setWordWrap(true);
    column->addWidget(body);
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(l10n.charactersCancel(), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("characterImportCancel"));
    buttons->addButton(l10n.charactersContinue(), QDialogButtonBox::AcceptRole)
        ->setObjectName(QStringLiteral("characterImportContinue"));
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (dialog) dialog->deleteLater();
    if (result != QDialog::Accepted || !self) co_return;
    // Stored after Continue alone, so cancelling brings the disclaimer up again at the next
    // import.
    prefs.setBool(disclaimerKey, true);
  }
  const QString path = CharacterFileDialogs::instance().pickImportFile(this);
  if (path.isEmpty() || !self) co_return;
  // The label for analytics follows from the file's name, not from its content.
  const QString source = CharacterImport::isPngName(path) ? QStringLiteral("png") : QStringLiteral("json");
  try {
    // Reading and parsing a card of megabytes happens on a thread of its own; only the save
    // comes back here.
    struct Outcome {
      // At most one of these three gets set. If none is, the read gave no bytes, and the import
      // ends silently below.
      std::optional<CharacterImport::Prepared> prepared;
      std::optional<CharacterImportError::Reason> refused;
      bool failed = false;
    };
    // The worker writes this and the coroutine reads it after the thread has finished, so no lock
    // is needed. Sharing ownership keeps it alive for both.
    auto outcome = std::make_shared<Outcome>();
    const QString fileName = QFileInfo(path).fileName();
    const QString avatars = CharacterManager::avatarsDir();
    // The worker gets copies of the paths and touches neither the screen nor its widgets, which
    // belong to the UI thread. Its errors are recorded in the outcome because an exception must
    // not escape a thread's function.
    std::unique_ptr<QThread> worker(QThread::create([outcome, path, fileName, avatars] {
      try {
        const QByteArray bytes = CharacterImport::readPickedFile(path);
        if (!bytes.isEmpty()) outcome->prepared = CharacterImport::prepare(fileName, bytes, avatars);
      } catch (const CharacterImportError& e) {
        outcome->refused = e.reason();
      } catch (const std::exception&) {
        outcome->failed = true;
      }
    }));
    worker->start();
    // A QThread must not be destroyed while it runs, so the returns and throws that follow all
    // come after this wait.
    auto finished = qCoro(worker.get()).waitForFinished();
    co_await std::move(finished);
    // If the screen has closed meanwhile, the prepared card is dropped without being committed.
    if (!self) co_return;
    // Thrown again on this thread, so a refusal found by the worker and one raised by the commit
    // reach the same handler below.
    if (outcome->refused) throw CharacterImportError(*outcome->refused);
    if (outcome->failed) throw CharacterStoreError("unreadable");
    if (!outcome->prepared) co_return;
    CharacterImport::commit(*outcome->prepared);
    logEvent(analytics_events::characterImported(source, true));
    rebuild();
  } catch (const CharacterImportError& e) {
    // Refusals are logged with their message; other failures go to the handler below, which shows
    // the general text and logs nothing.
    logEvent(analytics_events::characterImported(source, false, e.message()));
    showMessage(importMessage(e.reason()), 4000);
  } catch (const std::exception&) {
    showMessage(l10n.charactersImportFailed(), 4000);
  }
}

// Returns true once the file is written. False means either a cancelled dialog, which stays
// silent, or a failed write, which shows a message.
bool ScreenCharacters::exportCard(const CharacterCard& card) {
  const QString path = CharacterFileDialogs::instance().pickExportPath(this, CharacterImport::exportFileName(card));
  if (path.isEmpty()) return false;
  if (!platform::writeFileAtomically(path, CharacterImport::exportToJsonString(card).toUtf8())) {
    showMessage(AppLocalizations::current().charactersExportFailed(), 4000);
    return false;
  }
  return true;
}

// Opens the editor for a card, or for a new one when none is given. The grid is rebuilt after
// closing whether or not something was saved, as the editor's result is not passed back.
QCoro::Task<> ScreenCharacters::openEditor(std::optional<CharacterCard> card) {
  QPointer<ScreenCharacters> self(this);
  SurfaceBuilder builder = [card](QDialog* surface) -> QWidget* { return new ScreenCharacterEditor(card, surface); };
  auto shown = showDesktopScreenDialog(this, std::move(builder));
  co_await std::move(shown);
  if (self) self->rebuild();
}

// Finishes when the dialog with the character screen has closed, not when it has appeared.
QCoro::Task<> openCharactersScreen(QWidget* context) {
  SurfaceBuilder builder = [](QDialog* surface) -> QWidget* { return new ScreenCharacters(surface); };
  auto shown = showDesktopScreenDialog(context, std::move(builder));
  co_await std::move(shown);
}

}  // namespace corvelle::app
