/*
 * Builds the sheet as a column of clickable rows and turns the chosen row into a result string. A
 * row ends the sheet by handing its word to `closeSurface`, and `showSkillAuthoringSheet`,
 * suspended on that surface, wakes with the word and returns it. The import row works longer:
 * `importFile` awaits a picker, reads the file into the registry and closes only on success. Since
 * the sheet can be destroyed during that wait, `importFile` holds a guarded pointer to itself and
 * `_surface` is a `QPointer` that is tested before use.
 */
#include "skills/ui/skill_authoring_sheet.h"

#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "skills/skill_importer.h"
#include "skills/skill_registry.h"
#include "skills/slash_commands.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/file_pick.h"
#include "widgets/focus_ring.h"
#include "widgets/start_aligned_labels.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// Each value needs its own case in `authoringPixmap`; there is no default branch, so a value
// without one would give an empty, transparent icon.
enum class AuthoringGlyph { history, chat, copy, upload, code };

// The row icons, drawn in the text colour so they follow the theme.
QPixmap authoringPixmap(AuthoringGlyph glyph, const QColor& color, qreal dpr) {
  constexpr int kSize = 24;
  // The pixmap is sized in device pixels but painted in 24-unit coordinates: at a ratio of 2 it
  // holds 48x48 pixels, and (12, 12) is still the centre. The ratio has to be set before the
  // painter opens for that scaling to apply.
  QPixmap pixmap(QSize(kSize, kSize) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  // A new pixmap's contents are undefined, so it is cleared before the strokes go on.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (glyph) {
    // Qt counts arc angles in sixteenths of a degree, hence the factor 16. The rim starts at 120
    // degrees and runs 300 counter-clockwise, ending at 420, that is 60, which leaves a 60 degree
    // gap at the top.
    case AuthoringGlyph::history: {
      // A clock whose rim turns back into an arrow.
      p.drawArc(QRectF(4, 4, 16, 16), 120 * 16, 300 * 16);
      p.drawLine(QPointF(12, 8), QPointF(12, 12));
      p.drawLine(QPointF(12, 12), QPointF(15, 14));
      p.drawPolyline(QPolygonF({QPointF(3, 6), QPointF(4.5, 9.5), QPointF(8, 8)}));
      break;
    }
    case AuthoringGlyph::chat: {
      QPainterPath bubble;
      bubble.addRoundedRect(QRectF(3.5, 4.5, 17, 12), 3, 3);
      p.drawPath(bubble);
      p.drawPolyline(QPolygonF({QPointF(8, 16.5), QPointF(7, 20.5), QPointF(12, 16.5)}));
      break;
    }
    // The front page is a whole rectangle; the back one is drawn only along its left and top
    // edges, so no line of it crosses the front page.
    case AuthoringGlyph::copy:
      p.drawRoundedRect(QRectF(8.5, 8.5, 11, 12), 2, 2);
      p.drawPolyline(
          QPolygonF({QPointF(5, 15.5), QPointF(4.5, 15.5), QPointF(4.5, 4.5), QPointF(15.5, 4.5), QPointF(15.5, 5)}));
      break;
    case AuthoringGlyph::upload:
      p.drawLine(QPointF(12, 16), QPointF(12, 4.5));
      p.drawPolyline(QPolygonF({QPointF(7, 9.5), QPointF(12, 4.5), QPointF(17, 9.5)}));
      p.drawPolyline(QPolygonF({QPointF(4.5, 15), QPointF(4.5, 19.5), QPointF(19.5, 19.5), QPointF(19.5, 15)}));
      break;
    case AuthoringGlyph::code:
      p.drawPolyline(QPolygonF({QPointF(8, 7), QPointF(3.5, 12), QPointF(8, 17)}));
      p.drawPolyline(QPolygonF({QPointF(16, 7), QPointF(20.5, 12), QPointF(16, 17)}));
      p.drawLine(QPointF(13.5, 5.5), QPointF(10.5, 18.5));
      break;
  }
  return pixmap;
}

// A row as tall as its texts: the whole row is the button.
class AuthoringRow : public QPushButton {
 public:
  using QPushButton::QPushButton;
  // The button's own text and icon are empty, so its normal hint would ignore the labels inside
  // it. The layout's hint counts them; the fallback serves a row that has no layout yet.
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
  QSize minimumSizeHint() const override { return sizeHint(); }
};

// The texts are child labels because a push button does not wrap its own text. That leaves the
// button without a text, so title and subtitle are also given as accessible name and description.
QPushButton* authoringRow(QWidget* parent, const char* name, AuthoringGlyph glyph, const QString& title,
                          const QString& subtitle) {
  auto* row = new AuthoringRow(parent);
  row->setObjectName(QString::fromLatin1(name));
  row->setFlat(true);
  // Push buttons in a dialog are auto-default unless told otherwise, and Enter pressed elsewhere
  // in the dialog could then trigger a row.
  row->setAutoDefault(false);
  row->setAccessibleName(title);
  row->setAccessibleDescription(subtitle);
  row->setCursor(Qt::PointingHandCursor);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(14);
  auto* icon = new QLabel(row);
  icon->setObjectName(QStringLiteral("skillAuthorRowIcon"));
  icon->setPixmap(authoringPixmap(glyph, row->palette().color(QPalette::ButtonText), row->devicePixelRatioF()));
  icon->setFixedSize(24, 24);
  layout->addWidget(icon, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* heading = new QLabel(title, row);
  heading->setObjectName(QStringLiteral("skillAuthorRowTitle"));
  heading->setTextFormat(Qt::PlainText);
  heading->setWordWrap(true);
  texts->addWidget(heading);
  // Without a subtitle no second label is made, so the title stays centred beside the icon instead
  // of sitting above an empty line.
  if (!subtitle.isEmpty()) {
    auto* below = new QLabel(subtitle, row);
    below->setObjectName(QStringLiteral("skillAuthorRowSubtitle"));
    below->setTextFormat(Qt::PlainText);
    below->setWordWrap(true);
    below->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(below);
  }
  layout->addLayout(texts, 1);
  // Mouse events pass through the labels to the button, so the icon and texts press it like the
  // bare area does. This runs after all labels exist, as `findChildren` sees only those already
  // made.
  for (auto* label : row->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  // A fixed vertical policy holds the row at its hinted height; the stretch at the end of the
  // sheet's layout takes the spare space.
  row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return row;
}

// The default for `chooseFile`. `parent` and `texts` are read only before the wait, so neither has
// to survive while the dialog is open.
QCoro::Task<std::optional<QString>> chooseSkillFile(QWidget* parent) {
  const auto& texts = AppLocalizations::current();
  auto* dialog = new QFileDialog(parent ? parent->window() : QApplication::activeWindow(),
                                 texts.skillAuthorImportTitle(), QDir::homePath(), texts.skillAuthorImportFilter());
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  co_return co_await awaitFilePick(dialog);
}

}  // namespace

// `registry` is kept as a reference and must outlive the sheet. `surface` may be null or go away
// earlier; the rows then have nothing to close.
SkillAuthoringSheet::SkillAuthoringSheet(SkillRegistry& registry, QDialog* surface, QWidget* parent)
    : QWidget(parent), chooseFile(&chooseSkillFile), _registry(registry), _surface(surface) {
  installFocusRing();
  setObjectName(QStringLiteral("skillAuthoringSheet"));
  const auto& texts = AppLocalizations::current();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(4);
  auto* title = new QLabel(texts.skillAuthorTitle(), this);
  title->setObjectName(QStringLiteral("skillAuthorTitle"));
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPixelSize(18);
  title->setFont(titleFont);
  layout->addWidget(title);
  layout->addSpacing(8);

  auto* saveTask = authoringRow(this, "skillAuthorSaveTask", AuthoringGlyph::history, texts.skillAuthorSaveTask(),
                                texts.skillAuthorSaveTaskHint());
  auto* describe = authoringRow(this, "skillAuthorDescribe", AuthoringGlyph::chat, texts.skillAuthorDescribe(),
                                texts.skillAuthorDescribeHint());
  auto* fork =
      authoringRow(this, "skillAuthorFork", AuthoringGlyph::copy, texts.skillAuthorFork(), texts.skillAuthorForkHint());
  auto* import = authoringRow(this, "skillAuthorImport", AuthoringGlyph::upload, texts.skillAuthorImport(), QString());
  auto* paste = authoringRow(this, "skillAuthorPaste", AuthoringGlyph::code, texts.skillAuthorPaste(),
                             texts.skillAuthorPasteHint());
  for (auto* row : {saveTask, describe, fork, import, paste}) layout->addWidget(row);
  layout->addStretch(1);

  connect(saveTask, &QPushButton::clicked, this, [this]() {
    // The hint shows over the screen below, once the sheet is gone.
    QPointer<QWidget> below = _surface ? _surface->parentWidget() : nullptr;
    // The invalid QVariant makes `showSkillAuthoringSheet` return none, so the opener has no way
    // to follow up. From here on only the local `below` is used, as closing may end the sheet.
    if (_surface) closeSurface(_surface, QVariant());
    if (below) showSnackBarIfPossible(below, SnackBar{AppLocalizations::current().skillAuthorSaveTaskTip(), 4000});
  });
  // Makes a click handler for one result word. The handler keeps the bare pointer, so `word` has
  // to be a string literal or something else that lives as long as the connection.
  const auto closeWith = [this](const char* word) {
    return [this, word]() {
      if (_surface) closeSurface(_surface, QString::fromLatin1(word));
    };
  };
  connect(describe, &QPushButton::clicked, this, closeWith("describe"));
  connect(fork, &QPushButton::clicked, this, closeWith("fork"));
  connect(paste, &QPushButton::clicked, this, closeWith("json"));
  // The click handler cannot await, so the coroutine runs detached and deals with its own
  // failures.
  connect(import, &QPushButton::clicked, this, [this]() { platform::detach(importFile(), "skill import"); });
  alignLabelsToStart(this);
  saveTask->setFocus();
}

QCoro::Task<> SkillAuthoringSheet::importFile() {
  // A second click while the picker is open ends here, so at most one import runs per sheet.
  if (_importing || !chooseFile) co_return;
  QPointer<SkillAuthoringSheet> self(this);
  _importing = true;
  auto choosing = chooseFile(this);
  const std::optional<QString> path = co_await std::move(choosing);
  // The sheet may have been destroyed while the picker was open; no member may be touched before
  // this check.
  if (!self) co_return;
  // Cleared before the outcome is looked at, so the row works again after a cancelled pick or a
  // refused file.
  _importing = false;
  if (!path || path->isEmpty()) co_return;
  try {
    // A refused file arrives as an exception. It becomes a message and the sheet stays open, so
    // another file can be tried.
    SkillImporter::readFile(*path, _registry);
  } catch (const std::exception& e) {
    showSnackBarIfPossible(this, SnackBar{AppLocalizations::current().skillAuthorImportFailed(
                                              shownStart(QString::fromUtf8(e.what()), kShownErrorChars)),
                                          4000});
    co_return;
  }
  if (_surface) closeSurface(_surface, QStringLiteral("imported"));
}

QCoro::Task<std::optional<QString>> showSkillAuthoringSheet(QWidget* context, SkillRegistry& registry) {
  // The builder and the sheet hold `registry` by reference, so the caller keeps it alive until
  // this task ends.
  SurfaceBuilder builder = [&registry](QDialog* surface) -> QWidget* {
    return new SkillAuthoringSheet(registry, surface);
  };
  auto shown = showDesktopSheetOrDialog(context, std::move(builder), SheetOptions{QString(), 20});
  const QVariant result = co_await std::move(shown);
  // An invalid result comes from the save-task row; an empty string counts the same. Otherwise the
  // word passes through: closing with "fork" returns "fork".
  if (!result.isValid() || result.toString().isEmpty()) co_return std::nullopt;
  co_return result.toString();
}

}  // namespace corvelle::app
