/*
 * Shows a message with one chip for each preset, runs the chosen rewrite as a coroutine and hands
 * back the text. The optional preset key is the lock: while it is set the chips are disabled and
 * further calls return at once. A result passes from the sheet's callback into a shared slot, and
 * the opening coroutine applies it only after the surface has closed. Since a rewrite can outlast
 * the sheet, the code after each wait checks guarded pointers before it touches a widget.
 */
#include "prompt_aids/ui/polish_sheet.h"

#include "l10n/localization.h"
#include "platform/detach.h"
#include "prompt_aids/message_polisher.h"
#include "widgets/desktop_surfaces.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <memory>

namespace corvelle::app {

namespace {

constexpr int kPreviewLength = 200;

// A wand with a spark at its tip.
QPixmap wandIcon(const QColor& color, int size, qreal dpr) {
  // The pixmap holds size times dpr device pixels while the painting below uses logical units:
  // size 22 at a ratio of 2 gives 44 pixels, still drawn as 22.
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  p.setPen(QPen(color, s / 9.0, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(s * 0.18, s * 0.84), QPointF(s * 0.62, s * 0.40));
  p.setPen(QPen(color, s / 14.0, Qt::SolidLine, Qt::RoundCap));
  const QPointF spark(s * 0.74, s * 0.26);
  for (int i = 0; i < 4; ++i) {
    // Each pass turns the same short ray by another 90 degrees about the spark's centre; save and
    // restore keep the turns from adding up.
    p.save();
    p.translate(spark);
    p.rotate(i * 90.0);
    p.drawLine(QPointF(0, s * 0.07), QPointF(0, s * 0.17));
    p.restore();
  }
  return pixmap;
}

QString chipLabel(const QString& key) {
  const auto& l = AppLocalizations::current();
  if (key == QLatin1String("clearer")) return l.polishClearer();
  if (key == QLatin1String("professional")) return l.polishProfessional();
  if (key == QLatin1String("shorter")) return l.polishShorter();
  // Any key not matched above gets this label, so a new preset needs its own branch.
  return l.polishFixTypos();
}

// A small ring that marks the running chip.
QIcon progressIcon(const QColor& color) {
  QPixmap pixmap(QSize(14, 14) * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arc angles in sixteenths of a degree. The arc starts at the top and runs 270 degrees
  // clockwise, which leaves the upper left quarter open.
  p.drawArc(QRectF(2, 2, 10, 10), 90 * 16, -270 * 16);
  return QIcon(pixmap);
}

}  // namespace

QIcon polishIcon(const QColor& color, int size) { return QIcon(wandIcon(color, size, 2.0)); }

// Blanks at the ends don't count: "  ab " trims to two characters and is not offered.
bool polishOffered(const QString& text, bool replyIdle) { return replyIdle && text.trimmed().size() >= 3; }

QString PolishSheet::previewText(const QString& message) {
  if (message.size() <= kPreviewLength) return message;
  // If a pair occupies positions 199 and 200, the cut moves back to 199 and the whole character is
  // left out.
  int cut = kPreviewLength;
  // Never half a surrogate pair.
  if (message.at(cut - 1).isHighSurrogate()) --cut;
  return message.left(cut) + QStringLiteral("…");
}

PolishSheet::PolishSheet(QString message, QDialog* surface, QWidget* parent)
    : QWidget(parent), _message(std::move(message)), _surface(surface) {
  setObjectName(QStringLiteral("polishSheet"));
  // Only a default: the member is read when a chip is used, so it can be replaced after
  // construction.
  rewriter = [](QString prompt) { return MessagePolisher::rewrite(std::move(prompt)); };
  const auto& l = AppLocalizations::current();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 20);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  auto* icon = new QLabel(this);
  icon->setPixmap(wandIcon(palette().color(QPalette::Highlight), 22, devicePixelRatioF()));
  auto* title = new QLabel(l.polishTitle(), this);
  title->setObjectName(QStringLiteral("polishTitle"));
  title->setProperty("textStyle", QStringLiteral("titleMedium"));
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("polishClose"));
  close->setAutoRaise(true);
  close->setText(QStringLiteral("✕"));
  close->setToolTip(l.polishClose());
  close->setAccessibleName(l.polishClose());
  connect(close, &QToolButton::clicked, this, [this]() {
    if (_surface) closeSurface(_surface, QVariant());
  });
  header->addWidget(icon);
  header->addWidget(title, 1);
  header->addWidget(close);
  column->addLayout(header);

  auto* preview = new QLabel(this);
  preview->setObjectName(QStringLiteral("polishPreview"));
  preview->setWordWrap(true);
  // The message is the user's own text, so any markup in it is shown literally.
  preview->setTextFormat(Qt::PlainText);
  const int lineHeight = preview->fontMetrics().lineSpacing();
  preview->setMaximumHeight(lineHeight * 5 + 20);
  preview->setText(previewText(_message));
  QColor box = palette().color(QPalette::WindowText);
  box.setAlphaF(0.06);
  preview->setStyleSheet(
      QStringLiteral("#polishPreview{background:%1;border-radius:10px;padding:10px;}").arg(box.name(QColor::HexArgb)));
  column->addWidget(preview);

  auto* chips = new QHBoxLayout;
  chips->setSpacing(8);
  for (const auto& preset : MessagePolisher::presets()) {
    auto* chip = new QToolButton(this);
    chip->setObjectName(QStringLiteral("polishChip_") + preset.key);
    chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    chip->setText(chipLabel(preset.key));
    chip->setCursor(Qt::PointingHandCursor);
    // The key is copied because the preset reference ends with the loop. A click can't await the
    // task, so it is detached.
    connect(chip, &QToolButton::clicked, this,
            [this, key = preset.key]() { platform::detach(polish(key), "message polish"); });
    chips->addWidget(chip);
    _chips.insert(preset.key, chip);
  }
  chips->addStretch(1);
  column->addLayout(chips);
  refreshChips();
}

void PolishSheet::refreshChips() {
  const QColor primary = palette().color(QPalette::Highlight);
  for (auto it = _chips.begin(); it != _chips.end(); ++it) {
    QToolButton* chip = it.value();
    // An unset optional equals no key, so when nothing runs all chips are enabled and none has an
    // icon.
    chip->setEnabled(!_running);
    chip->setIcon(_running == it.key() ? progressIcon(primary) : QIcon());
    chip->setStyleSheet(QStringLiteral("QToolButton{border:1px solid %1;border-radius:14px;padding:4px 12px;}")
                            .arg(palette().color(QPalette::Mid).name()));
  }
}

QCoro::Task<> PolishSheet::polish(QString presetKey) {
  // The key is tested and set before the first suspension, so a second click can't start another
  // rewrite in between.
  if (_running) co_return;
  QPointer<PolishSheet> self(this);
  _running = presetKey;
  refreshChips();
  const QString prompt = MessagePolisher::buildPrompt(presetKey, _message);
  const auto& l = AppLocalizations::current();
  std::optional<QString> result;
  bool failed = false;
  try {
    auto rewriting = rewriter(prompt);
    result = co_await std::move(rewriting);
  } catch (const std::exception&) {
    failed = true;
  }
  // Closed meanwhile: the late result is dropped.
  if (!self || !_surface || !_surface->isVisible()) co_return;
  if (!failed && result && !result->isEmpty()) {
    // Handed over before the close: whoever waits on the surface resumes inside it.
    if (onResult) onResult(*result);
    closeSurface(_surface, QVariant());
    co_return;
  }
  // The sheet stays open after a failure, and clearing the key enables the chips for another try.
  showSnackBarIfPossible(this, SnackBar{failed ? l.polishFailed() : l.polishUnavailable(), 4000});
  _running.reset();
  refreshChips();
}

QCoro::Task<> openPolishSheet(QWidget* context, QString message, std::function<void(const QString&)> apply) {
  QPointer<QWidget> guard(context);
  // Shared between this coroutine and the sheet's callback, so the slot stays valid whichever of
  // them ends first.
  auto result = std::make_shared<std::optional<QString>>();
  SurfaceBuilder builder = [message, result](QDialog* surface) -> QWidget* {
    auto* sheet = new PolishSheet(message, surface);
    sheet->onResult = [result](const QString& text) { *result = text; };
    return sheet;
  };
  auto shown = showDesktopSheetOrDialog(context, builder, SheetOptions{QString(), 20});
  co_await std::move(shown);
  // Closing without a rewrite leaves the slot empty, and then nothing is applied. The guard skips
  // the call when the context widget was destroyed during the wait.
  if (guard && *result && apply) apply(**result);
}

}  // namespace corvelle::app
