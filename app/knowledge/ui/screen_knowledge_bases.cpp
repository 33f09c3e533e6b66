/*
 * Draws one scrolling column from the screen's fields: title, at most one model banner, the bases
 * or an empty state, and the create button. reload() fetches the list from RAGManager and calls
 * rebuild(), which clears the column and fills it again, so whatever must outlast a redraw belongs
 * in a field and not in a widget. Clicks start coroutines through platform::detach. Saving the
 * form, deleting a base and coming back from the documents lead to reload(), while the download
 * callbacks only set fields and rebuild. Code that waits holds the screen in a QPointer, since it
 * can be destroyed meanwhile.
 */
#include "knowledge/ui/screen_knowledge_bases.h"

#include "knowledge/rag_embedding_manager.h"
#include "knowledge/rag_manager.h"
#include "knowledge/ui/knowledge_screen_parts.h"
#include "knowledge/ui/screen_knowledge_base_documents.h"
#include "l10n/gen/app_localizations.h"
#include "platform/app_paths.h"
#include "platform/detach.h"
#include "telemetry/crash_breadcrumbs.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QButtonGroup>
#include <QCoroSignal>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// Looked up at each call and not kept, so a rebuild after a language change picks up the new
// texts.
const AppLocalizations& l10n() { return AppLocalizations::current(); }

using knowledge_ui::plain;
using knowledge_ui::styled;

// The leading circle: the base's colour with its icon text.
QLabel* iconCircle(const KnowledgeBase& base, QWidget* parent) {
  auto* circle = new QLabel(base.icon, parent);
  circle->setObjectName(QStringLiteral("knowledgeBaseIcon"));
  // Plain text keeps an icon string that contains markup from being rendered as rich text.
  circle->setTextFormat(Qt::PlainText);
  circle->setAlignment(Qt::AlignCenter);
  circle->setFixedSize(44, 44);
  const QColor colour = knowledgeBaseColor(base.color);
  // The radius is half of the fixed 44 pixels, which makes the square a circle. The style sheet
  // gets the name of the parsed colour, so a malformed stored value ends up as grey and never
  // reaches the style text.
  circle->setStyleSheet(QStringLiteral("background:%1;border-radius:22px;font-size:22px;").arg(colour.name()));
  return circle;
}

}  // namespace

QColor knowledgeBaseColor(const QString& stored) {
  // The whole string must be a hash and six hex digits. Short forms such as "#FFF" and colour
  // names such as "red" fall through to grey.
  static const QRegularExpression hex(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
  if (!hex.match(stored).hasMatch()) return QColor(0x9E, 0x9E, 0x9E);
  // mid(1) drops the hash and the rest is read in base 16: "#4A90E2" gives 0x4A90E2, and with the
  // alpha bits set 0xFF4A90E2.
  return QColor(QRgb(0xFF000000u | stored.mid(1).toUInt(nullptr, 16)));
}

const QStringList& ScreenKnowledgeBases::iconPalette() {
  static const QStringList icons{
      QStringLiteral("📚"), QStringLiteral("📖"),    QStringLiteral("📝"), QStringLiteral("🗂\uFE0F"),
      QStringLiteral("📂"), QStringLiteral("💼"),    QStringLiteral("🎓"), QStringLiteral("🔬"),
      QStringLiteral("💡"), QStringLiteral("🧠"), QStringLiteral("🎯"), QStringLiteral("🏆"),
      QStringLiteral("📊"), QStringLiteral("💻"),    QStringLiteral("🔍"), QStringLiteral("📑")};
  return icons;
}

const QStringList& ScreenKnowledgeBases::colorPalette() {
  // The dialog compares these texts exactly, case included: a base stored with "#4a90e2" is drawn
  // in the same blue but has no checked circle. A new base starts with the literal "#4A90E2",
  // which has to stay in this list for its circle to be checked.
  static const QStringList colours{QStringLiteral("#4A90E2"), QStringLiteral("#7B68EE"), QStringLiteral("#50C878"),
                                   QStringLiteral("#FF6B6B"), QStringLiteral("#FFA500"), QStringLiteral("#9B59B6"),
                                   QStringLiteral("#3498DB"), QStringLiteral("#E74C3C"), QStringLiteral("#2ECC71"),
                                   QStringLiteral("#F39C12")};
  return colours;
}

ScreenKnowledgeBases::ScreenKnowledgeBases(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("knowledgeBasesScreen"));
  trackScreenForCrashes(QStringLiteral("KnowledgeBasesScreen"));
  // Must come before reload(), because rebuild() fills this column.
  _content = knowledge_ui::scrollingColumn(this);
  // Asked once per screen. After this only a successful download clears the flag, so rebuild()
  // does not query the version again.
  _needsMigration = RagEmbeddingManager::isModelVersionStale();
  reload();
  // Opened again while the model downloads: follow that transfer.
  if (RagEmbeddingManager::isDownloading()) platform::detach(downloadEmbeddingModel(), "embedding model download");
}

void ScreenKnowledgeBases::reload() {
  _bases = RAGManager::getKnowledgeBases();
  rebuild();
}

void ScreenKnowledgeBases::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Only the texts depend on the language, so the bases already in memory are drawn again without
  // reading the store.
  if (event->type() == QEvent::LanguageChange) rebuild();
}

void ScreenKnowledgeBases::say(const QString& text, int ms) {
  // Kept before showing, so lastMessage() has the text even where no snack bar can appear.
  _lastMessage = text;
  showSnackBarIfPossible(this, SnackBar{text, ms, {}, {}});
}

void ScreenKnowledgeBases::rebuild() {
  knowledge_ui::clearColumn(_content);
  auto* title = styled(l10n().knowledgeBasesTitle(), "headlineSmall", this);
  title->setObjectName(QStringLiteral("knowledgeBasesTitle"));
  _content->addWidget(title);
  // The two banners exclude each other: one needs the model to be absent, the other needs it
  // installed but stale.
  const bool installed = RagEmbeddingManager::isAvailable();
  if (!_embeddingBannerDismissed && !installed) _content->addWidget(buildBanner(false));
  if (!_migrationBannerDismissed && installed && _needsMigration) _content->addWidget(buildBanner(true));
  if (_bases.isEmpty()) {
    // The empty state takes the free height itself. With rows, the stretch takes it instead, so in
    // both cases the create button stays at the bottom.
    _content->addWidget(buildEmptyState(), 1);
  } else {
    for (const KnowledgeBase& base : _bases) _content->addWidget(buildRow(base));
    _content->addStretch(1);
  }
  auto* add = new QPushButton(plain(QStringLiteral("+  ") + l10n().knowledgeNewBase()), this);
  add->setObjectName(QStringLiteral("newKnowledgeBase"));
  // A slot cannot await, so the task is handed to detach and the click returns without waiting for
  // the dialog.
  connect(add, &QPushButton::clicked, this,
          [this]() { platform::detach(showCreateDialog(), "create knowledge base"); });
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(add);
  auto* holder = new QWidget(this);
  holder->setLayout(row);
  _content->addWidget(holder);
}

// Builds either banner from the download fields: a progress bar with a status line while a
// download runs, otherwise the download button. Both kinds start the same download and differ only
// in texts, object name and the flag their close button sets.
QWidget* ScreenKnowledgeBases::buildBanner(bool migration) {
  auto* banner = new QFrame(this);
  banner->setObjectName(migration ? QStringLiteral("migrationBanner") : QStringLiteral("embeddingBanner"));
  banner->setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(banner);
  auto* head = new QHBoxLayout();
  auto* title =
      styled((migration ? QStringLiteral("⬆ ") : QStringLiteral("✨ ")) +
                 (migration ? l10n().knowledgeMigrationBannerTitle() : l10n().knowledgeEmbeddingBannerTitle()),
             "titleSmall", banner);
  head->addWidget(title, 1);
  // No close button during a download, so the banner that shows its progress cannot be dismissed
  // halfway.
  if (!_isDownloading) {
    auto* close = new QToolButton(banner);
    close->setObjectName(QStringLiteral("bannerClose"));
    close->setText(QStringLiteral("×"));
    close->setToolTip(l10n().knowledgeClose());
    close->setAutoRaise(true);
    // The conditional yields the field itself, so the assignment sets the flag of this banner
    // alone. The flags live in the widget: a newly opened screen shows the banner again.
    connect(close, &QToolButton::clicked, this, [this, migration]() {
      (migration ? _migrationBannerDismissed : _embeddingBannerDismissed) = true;
      rebuild();
    });
    head->addWidget(close);
  }
  column->addLayout(head);
  column->addWidget(styled(migration ? l10n().knowledgeMigrationBannerBody() : l10n().knowledgeEmbeddingBannerBody(),
                           "bodySmall", banner));
  if (_isDownloading) {
    auto* bar = new QProgressBar(banner);
    bar->setObjectName(QStringLiteral("downloadProgress"));
    bar->setTextVisible(false);
    // The bar counts in thousandths and the text in whole percent: 0.375 sets the bar to 375 and
    // the text to 38. A fraction of 0.004 already moves the bar to 4 while the text still says 0.
    if (_downloadProgress > 0) {
      bar->setRange(0, 1000);
      bar->setValue(int(_downloadProgress * 1000));
    } else {
      // A range from 0 to 0 makes QProgressBar show a busy animation, used until a first fraction
      // is known.
      bar->setRange(0, 0);
    }
    column->addWidget(bar);
    auto* status = styled(_downloadProgress > 0
                              ? l10n().knowledgeDownloadingPercent(QString::number(qRound(_downloadProgress * 100)))
                              : l10n().knowledgeStartingDownload(),
                          "bodySmall", banner);
    status->setObjectName(QStringLiteral("downloadStatus"));
    column->addWidget(status);
  } else {
    auto* download = new QPushButton(plain(l10n().knowledgeDownloadModel()), banner);
    download->setObjectName(QStringLiteral("downloadModel"));
    connect(download, &QPushButton::clicked, this,
            [this]() { platform::detach(downloadEmbeddingModel(), "embedding model download"); });
    auto* row = new QHBoxLayout();
    row->addWidget(download);
    row->addStretch(1);
    column->addLayout(row);
  }
  return banner;
}

// Builds the card of one base. The handlers capture the base by value, because reload() replaces
// _bases and a reference into the list would dangle. They therefore act on the record as it was
// when the row was built.
QWidget* ScreenKnowledgeBases::buildRow(const KnowledgeBase& base) {
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("knowledgeBaseRow"));
  card->setProperty("baseId", base.id);
  card->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(card);
  row->addWidget(iconCircle(base, card));
  auto* texts = new QVBoxLayout();
  auto* name = new QPushButton(plain(base.name), card);
  name->setObjectName(QStringLiteral("knowledgeBaseName"));
  name->setFlat(true);
  name->setStyleSheet(QStringLiteral("text-align:left;font-weight:600;padding:0;background:transparent;border:none;"));
  connect(name, &QPushButton::clicked, this,
          [this, base]() { platform::detach(viewKnowledgeBase(base), "knowledge base documents"); });
  texts->addWidget(name);
  // Without a description the line is left out, so the counts move up under the name.
  if (!base.description.isEmpty()) {
    auto* description = new QLabel(card);
    description->setObjectName(QStringLiteral("knowledgeBaseDescription"));
    description->setTextFormat(Qt::PlainText);
    // Cut to 420 pixels in the label's own font when the row is built. The label holds only the
    // shortened text and does not adapt when the window is resized.
    description->setText(description->fontMetrics().elidedText(base.description, Qt::ElideRight, 420));
    texts->addWidget(description);
  }
  // Bytes become mebibytes with one decimal: 1572864 bytes give "1.5". The cast to double comes
  // first, since integer division would drop the fraction; 50000 bytes still show as "0.0".
  auto* counts = styled(l10n().knowledgeBaseCounts(QString::number(base.documentCount),
                                                   QString::number(double(base.totalSizeBytes) / 1024 / 1024, 'f', 1)),
                        "bodySmall", card);
  counts->setObjectName(QStringLiteral("knowledgeBaseCounts"));
  texts->addWidget(counts);
  row->addLayout(texts, 1);
  auto* more = new QToolButton(card);
  more->setObjectName(QStringLiteral("knowledgeBaseMenu"));
  more->setText(QStringLiteral("⋮"));
  more->setToolTip(l10n().knowledgeMoreOptions());
  // The button has no action of its own, so a press opens the menu at once.
  more->setPopupMode(QToolButton::InstantPopup);
  more->setAutoRaise(true);
  more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator{image:none;width:0;}"));
  // The button is the parent because setMenu() does not take ownership; this way the menu goes
  // when the row does.
  auto* menu = new QMenu(more);
  QPointer<ScreenKnowledgeBases> self(this);
  menu->addAction(l10n().knowledgeViewDocuments(), this,
                  [this, base]() { platform::detach(viewKnowledgeBase(base), "knowledge base documents"); })
      ->setObjectName(QStringLiteral("view"));
  menu->addAction(l10n().knowledgeEdit(), this,
                  [this, base]() { platform::detach(showEditDialog(base), "edit knowledge base"); })
      ->setObjectName(QStringLiteral("edit"));
  menu->addAction(l10n().knowledgeDelete(), this,
                  [this, base]() { platform::detach(confirmDelete(base), "delete knowledge base"); })
      ->setObjectName(QStringLiteral("delete"));
  more->setMenu(menu);
  row->addWidget(more);
  return card;
}

// Its button opens the same dialog as the create button that rebuild() adds below in any case, so
// an empty list offers both.
QWidget* ScreenKnowledgeBases::buildEmptyState() {
  return knowledge_ui::emptyState(
      this,
      {"knowledgeBasesEmpty", QStringLiteral("📚"), l10n().knowledgeNoBasesTitle(), l10n().knowledgeNoBasesBody(),
       QStringLiteral("+  ") + l10n().knowledgeCreateFirst(), "createFirstKnowledgeBase"},
      [this]() { platform::detach(showCreateDialog(), "create knowledge base"); });
}

// An empty optional selects creation. Both functions pass on the task of showBaseDialog() and are
// not coroutines themselves.
QCoro::Task<> ScreenKnowledgeBases::showCreateDialog() { return showBaseDialog(std::nullopt); }
QCoro::Task<> ScreenKnowledgeBases::showEditDialog(KnowledgeBase base) { return showBaseDialog(base); }

// One form serves both modes: with a record it is prefilled and saved as an update, without one it
// creates a base. Saving happens in the Save handler; the coroutine itself only waits for the
// dialog to close and then disposes of it.
QCoro::Task<> ScreenKnowledgeBases::showBaseDialog(std::optional<KnowledgeBase> editing) {
  QPointer<ScreenKnowledgeBases> self(this);
  // Parented to the window and not to this screen, so the dialog can outlive the screen. That is
  // why the Save handler checks self first.
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("knowledgeBaseDialog"));
  dialog->setWindowTitle(editing ? l10n().knowledgeEditTitle() : l10n().knowledgeCreateTitle());
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(styled(dialog->windowTitle(), "titleLarge", dialog));
  column->addWidget(new QLabel(l10n().knowledgeName(), dialog));
  auto* name = new QLineEdit(dialog);
  name->setObjectName(QStringLiteral("knowledgeBaseNameField"));
  name->setPlaceholderText(l10n().knowledgeNameHint());
  column->addWidget(name);
  column->addWidget(
      new QLabel(editing ? l10n().knowledgeDescription() : l10n().knowledgeDescriptionOptional(), dialog));
  auto* description = new QPlainTextEdit(dialog);
  description->setObjectName(QStringLiteral("knowledgeBaseDescriptionField"));
  description->setPlaceholderText(l10n().knowledgeDescriptionHint());
  // Room for two lines plus 16 pixels for frame and margins: a line spacing of 17 gives 50.
  description->setFixedHeight(description->fontMetrics().lineSpacing() * 2 + 16);
  column->addWidget(description);

  // What is chosen; an edited base whose icon or colour is not in a palette keeps it unless another is picked.
  auto chosenIcon = std::make_shared<QString>(editing ? editing->icon : QStringLiteral("📚"));
  // Tile handlers write to these strings and Save reads them. The handlers share ownership through
  // their captures, so the values stay valid for as long as the connections exist.
  auto chosenColor = std::make_shared<QString>(editing ? editing->color : QStringLiteral("#4A90E2"));
  if (editing) {
    name->setText(editing->name);
    description->setPlainText(editing->description);
  }

  column->addWidget(styled(l10n().knowledgeChooseIcon(), "titleSmall", dialog));
  auto* icons = new QGridLayout();
  auto* iconGroup = new QButtonGroup(dialog);
  for (int i = 0; i < iconPalette().size(); ++i) {
    auto* tile = new QToolButton(dialog);
    tile->setObjectName(QStringLiteral("iconTile"));
    tile->setText(iconPalette().at(i));
    tile->setCheckable(true);
    // An icon outside the palette leaves all tiles unchecked, and chosenIcon still holds it for
    // Save.
    tile->setChecked(iconPalette().at(i) == *chosenIcon);
    tile->setFixedSize(48, 48);
    tile->setStyleSheet(
        QStringLiteral("QToolButton{font-size:22px;border-radius:8px;}"
                       "QToolButton:checked{border:2px solid palette(highlight);}"));
    // A button group is exclusive by default, so checking one tile unchecks the previous one.
    iconGroup->addButton(tile);
    connect(tile, &QToolButton::clicked, dialog, [chosenIcon, i]() { *chosenIcon = iconPalette().at(i); });
    // Eight tiles to a row: index 10 lands in row 1, column 2.
    icons->addWidget(tile, i / 8, i % 8);
  }
  column->addLayout(icons);
  column->addWidget(styled(l10n().knowledgeChooseColor(), "titleSmall", dialog));
  auto* colours = new QHBoxLayout();
  auto* colourGroup = new QButtonGroup(dialog);
  for (int i = 0; i < colorPalette().size(); ++i) {
    auto* circle = new QToolButton(dialog);
    circle->setObjectName(QStringLiteral("colorTile"));
    circle->setCheckable(true);
    circle->setChecked(colorPalette().at(i) == *chosenColor);
    circle->setFixedSize(40, 40);
    circle->setStyleSheet(QStringLiteral("QToolButton{background:%1;border-radius:20px;color:white;font-weight:bold;}"
                                         "QToolButton:checked{border:3px solid palette(text);}")
                              .arg(colorPalette().at(i)));
    colourGroup->addButton(circle);
    // Goes over the whole group, since a click must also take the tick off the circle that was
    // checked before.
    const auto mark = [colourGroup]() {
      for (QAbstractButton* b : colourGroup->buttons()) b->setText(b->isChecked() ? QStringLiteral("✓") : QString());
    };
    connect(circle, &QToolButton::clicked, dialog, [chosenColor, i, mark]() {
      *chosenColor = colorPalette().at(i);
      // When clicked arrives the checked states have already changed, so the tick lands on the new
      // circle.
      mark();
    });
    // Needed for the initial choice, which no click announces.
    mark();
    colours->addWidget(circle);
  }
  colours->addStretch(1);
  column->addLayout(colours);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(plain(l10n().knowledgeCancel()), dialog);
  cancel->setObjectName(QStringLiteral("knowledgeBaseCancel"));
  auto* save = new QPushButton(plain(editing ? l10n().knowledgeSave() : l10n().knowledgeCreate()), dialog);
  save->setObjectName(QStringLiteral("knowledgeBaseSave"));
  // Enter in the name field triggers Save.
  save->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  column->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // Everything is captured by copy, including the edited record, so the handler relies on nothing
  // in the coroutine's frame.
  connect(save, &QPushButton::clicked, dialog, [=]() {
    if (!self) return;
    const QString typed = name->text();
    // A name of spaces alone counts as empty. The dialog stays open, and what was entered remains.
    if (typed.trimmed().isEmpty()) {
      self->say(l10n().knowledgeNameRequired(), 4000);
      return;
    }
    try {
      if (editing) {
        // Starting from a copy keeps what the form does not show, such as the id that identifies
        // the base.
        KnowledgeBase changed = *editing;
        changed.name = typed.trimmed();
        changed.description = description->toPlainText().trimmed();
        changed.icon = *chosenIcon;
        changed.color = *chosenColor;
        RAGManager::updateKnowledgeBase(changed);
      } else {
        RAGManager::createKnowledgeBase(typed.trimmed(), description->toPlainText().trimmed(), *chosenIcon,
                                        *chosenColor);
      }
    } catch (const KnowledgeError&) {
      // The store reports its own failure; the dialog stays with what was typed.
      return;
    }
    // Reached only when the store accepted the change, because the catch above returns with the
    // dialog still open.
    dialog->accept();
    self->reload();
    self->say(editing ? l10n().knowledgeBaseUpdated() : l10n().knowledgeBaseCreated(typed));
  });
  name->setFocus();
  // Unlike exec(), open() returns at once without a nested event loop, so the wait below is what
  // holds the coroutine until the dialog closes.
  dialog->open();
  // Deleted only after the answer arrived: a dialog gone first would never deliver it.
  QPointer<QDialog> guard(dialog);
  co_await qCoro(dialog, &QDialog::finished);
  // finished is emitted inside the Save handler, which still has to reload and report, so the
  // dialog must not be destroyed on the spot. The guard is null if the dialog was already
  // destroyed, for instance along with its window.
  if (guard) guard->deleteLater();
}

QCoro::Task<> ScreenKnowledgeBases::confirmDelete(KnowledgeBase base) {
  QPointer<ScreenKnowledgeBases> self(this);
  // Deletes first and looks at the screen afterwards, so a confirmed deletion goes through even if
  // the screen is gone. The list is read again after a failure too, but only a success is
  // announced.
  auto remove = [self, base]() {
    bool deleted = true;
    try {
      RAGManager::deleteKnowledgeBase(base.id);
    } catch (const KnowledgeError&) {
      deleted = false;  // the store reports its own failure
    }
    if (!self) return;
    self->reload();
    if (deleted) self->say(l10n().knowledgeBaseDeleted(base.name));
  };
  return knowledge_ui::confirmDeletion(window(), "deleteKnowledgeBaseDialog", l10n().knowledgeDeleteBaseTitle(),
                                       l10n().knowledgeDeleteBaseBody(base.name, QString::number(base.documentCount)),
                                       std::move(remove));
}

QCoro::Task<> ScreenKnowledgeBases::viewKnowledgeBase(KnowledgeBase base) {
  QPointer<ScreenKnowledgeBases> self(this);
  SurfaceBuilder builder = [base](QDialog*) -> QWidget* { return new ScreenKnowledgeBaseDocuments(base); };
  auto pushed = Navigator::of(this).push(std::move(builder));
  co_await std::move(pushed);
  // Documents may have been added or deleted there, which changes the counts in the row.
  if (self) self->reload();
}

// Starts a download, or follows the running one when the constructor calls it. Progress and result
// arrive through two callbacks that update the fields and redraw.
QCoro::Task<> ScreenKnowledgeBases::downloadEmbeddingModel() {
  QPointer<ScreenKnowledgeBases> self(this);
  const QString target = QDir(platform::AppPaths::documentsDir()).filePath(RagEmbeddingManager::kInstalledFileName);
  _isDownloading = true;
  // A screen opened in the middle of a transfer begins at the fraction already reached instead of
  // at zero.
  _downloadProgress = RagEmbeddingManager::downloadProgress();
  rebuild();
  // Each report rebuilds the whole column, so no pointer to a banner widget may be kept between
  // reports.
  auto progress = [self](double fraction) {
    if (!self) return;
    self->_downloadProgress = fraction;
    self->rebuild();
  };
  auto completion = [self](std::optional<QString> error) {
    if (!self) return;
    self->_isDownloading = false;
    // A fresh model needs no migration, so that banner goes as well. After an error the flag
    // stays, and a banner still on show offers the download button again.
    if (!error) self->_needsMigration = false;
    self->rebuild();
    if (error) self->say(l10n().knowledgeDownloadFailed(*error));
  };
  auto downloading = RagEmbeddingManager::downloadModel(target, std::move(progress), std::move(completion));
  co_await std::move(downloading);
}

}  // namespace corvelle::app
