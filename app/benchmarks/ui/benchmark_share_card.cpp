/*
 * Draws a benchmark result as a fixed-width card and turns such a card into a picture for a PNG
 * file or the clipboard. The card builds its child labels once from the values of its stored
 * result and paints just the gradient behind them itself. Saving and copying both go through
 * renderCard(), whose null image becomes an exception in either caller. Saving is a coroutine that
 * draws and encodes before it waits for a file name, so the card is not needed once the name
 * arrives.
 */
#include "benchmarks/ui/benchmark_share_card.h"

#include "benchmarks/benchmark_export.h"
#include "l10n/gen/app_localizations.h"
#include "widgets/file_pick.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QSaveFile>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <stdexcept>

namespace corvelle::app {

namespace {

const AppLocalizations& cardTexts() { return AppLocalizations::current(); }

// Plain text format keeps a model name that contains markup characters literal, and word wrap lets
// a long one grow downwards within the card's fixed width. The background is transparent so that
// the gradient painted by the card shows through.
QLabel* shareCardLabel(const QString& text, const char* name, int pointSize, bool bold, const QString& colour,
                       QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSizeF(pointSize);
  font.setBold(bold);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(colour));
  return label;
}

// Value large over its label, on a faint panel with an accent stripe at the start side.
QFrame* _metricTile(const QString& label, const QString& value, const char* name, const QString& accent,
                    QWidget* parent) {
  // The style rule is tied to the object name because QLabel is itself a QFrame: a bare QFrame
  // selector would give both labels in the tile the panel and the stripe as well.
  auto* tile = new QFrame(parent);
  tile->setObjectName(QLatin1String(name));
  tile->setStyleSheet(QStringLiteral("QFrame#%1{background:rgba(255,255,255,0.06);border-radius:8px;"
                                     "border-left:3px solid %2;}")
                          .arg(QLatin1String(name), accent));
  auto* column = new QVBoxLayout(tile);
  column->setContentsMargins(12, 8, 8, 8);
  column->setSpacing(2);
  auto* v = shareCardLabel(value, "cardTileValue", 15, true, QStringLiteral("#FFFFFF"), tile);
  v->setProperty("tileValue", true);
  column->addWidget(v);
  column->addWidget(shareCardLabel(label, "cardTileLabel", 8, false, QStringLiteral("#B8BFD6"), tile));
  return tile;
}

}  // namespace

BenchmarkShareCard::BenchmarkShareCard(BenchmarkResult result, QWidget* parent)
    : QWidget(parent), _result(std::move(result)) {
  setObjectName(QStringLiteral("benchmarkShareCard"));
  setFixedWidth(kWidth);
  // The card is a picture: dark in every theme and in every writing direction alike.
  setLayoutDirection(Qt::LeftToRight);
  // Read from the member, since the parameter has been moved from by now.
  const BenchmarkCardValues v = benchmarkCardValues(_result);
  const auto& t = cardTexts();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 16);
  column->setSpacing(8);

  auto* top = new QHBoxLayout();
  top->addWidget(shareCardLabel(t.benchCardTitle(), "cardTitle", 9, true, QStringLiteral("#9FB4FF"), this));
  top->addStretch(1);
  auto* badge = shareCardLabel(v.standard ? t.benchCardStandard() : t.benchCardCustom(), "cardBadge", 8, true,
                               v.standard ? QStringLiteral("#FFD166") : QStringLiteral("#D0D4E4"), this);
  badge->setWordWrap(false);
  // setStyleSheet() replaces the whole sheet, so the border is appended to what shareCardLabel()
  // set; without that the text colour would be lost.
  badge->setStyleSheet(badge->styleSheet() +
                       QStringLiteral("border:1px solid rgba(255,255,255,0.3);border-radius:6px;padding:2px 6px;"));
  top->addWidget(badge);
  column->addLayout(top);

  column->addWidget(shareCardLabel(v.modelName, "cardModel", 16, true, QStringLiteral("#FFFFFF"), this));
  column->addWidget(shareCardLabel(v.subtitle, "cardSubtitle", 9, false, QStringLiteral("#C9CEE0"), this));

  auto* row1 = new QHBoxLayout();
  row1->addWidget(_metricTile(t.benchMetricPp(), v.promptSpeed, "cardTilePp", QStringLiteral("#4C8DFF"), this), 1);
  row1->addWidget(_metricTile(t.benchMetricTg(), v.generationSpeed, "cardTileTg", QStringLiteral("#3DDC84"), this), 1);
  column->addLayout(row1);
  auto* row2 = new QHBoxLayout();
  row2->addWidget(_metricTile(t.benchMetricTtft(), v.ttft, "cardTileTtft", QStringLiteral("#B388FF"), this), 1);
  row2->addWidget(_metricTile(t.benchMetricMemory(), v.memory, "cardTileMemory", QStringLiteral("#FFB300"), this), 1);
  column->addLayout(row2);

  // An unscored result has no quality line, so the card's height depends on the result.
  if (v.quality) {
    auto* quality =
        shareCardLabel(t.benchCardQuality(*v.quality), "cardQuality", 10, true, QStringLiteral("#FFFFFF"), this);
    quality->setStyleSheet(quality->styleSheet() +
                           QStringLiteral("background:rgba(61,220,132,0.15);border-radius:8px;padding:8px;"));
    column->addWidget(quality);
  }

  auto* divider = new QFrame(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background:rgba(255,255,255,0.18);"));
  column->addWidget(divider);
  auto* footer = new QHBoxLayout();
  footer->addWidget(shareCardLabel(v.footer, "cardFooter", 8, false, QStringLiteral("#A9B0C8"), this), 1);
  auto* site = shareCardLabel(QStringLiteral("corvelle.app"), "cardSite", 8, false, QStringLiteral("#A9B0C8"), this);
  site->setWordWrap(false);
  footer->addWidget(site);
  column->addLayout(footer);
}

// Leaves the area outside the rounded corners unpainted; in the picture from renderCard() those
// corners stay transparent. The radius of 16 becomes 48 pixels there.
void BenchmarkShareCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
  gradient.setColorAt(0, QColor(0x1A, 0x1F, 0x3A));
  gradient.setColorAt(1, QColor(0x0B, 0x0E, 0x1C));
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawRoundedRect(rect(), 16, 16);
}

// Returns a reference to one function object shared by the process, so assigning to it replaces
// the dialog for later saves. The picker takes the suggested name by value because it is a
// coroutine and may outlive the caller's string.
std::function<QCoro::Task<std::optional<QString>>(QWidget*, QString)>& BenchmarkShareService::savePathPicker() {
  static std::function<QCoro::Task<std::optional<QString>>(QWidget*, QString)> picker =
      [](QWidget* context, QString suggested) -> QCoro::Task<std::optional<QString>> {
    auto* dialog = new QFileDialog(context ? context->window() : nullptr);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(cardTexts().benchPngFilter());
    dialog->setDefaultSuffix(QStringLiteral("png"));
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    dialog->selectFile(suggested);
    co_return co_await awaitFilePick(dialog);
  };
  return picker;
}

// Polishing and activating the layout first settle fonts and sizes, which Qt otherwise leaves
// until a widget is shown. A visible card keeps its size on screen; a hidden or empty one is
// resized to its size hint, but not below its minimum. A size that is still empty gives a null
// image.
QImage BenchmarkShareService::renderCard(QWidget* card) {
  if (!card) return {};
  card->ensurePolished();
  if (card->layout()) card->layout()->activate();
  QSize size = card->size();
  if (!card->isVisible() || size.isEmpty()) size = card->sizeHint().expandedTo(card->minimumSize());
  if (size.isEmpty()) return {};
  if (card->size() != size) card->resize(size);
  constexpr qreal ratio = 3.0;
  // The picture has three times the pixels in each direction, so a card 360 wide gives 1080, while
  // the device pixel ratio lets the card paint in its own units.
  QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  // DrawChildren without DrawWindowBackground leaves out the widget's default background, which
  // would fill the transparent corners.
  card->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Exceptions thrown here surface where the caller awaits the task. The picture is complete in
// memory before the picker opens, so after the wait the code uses just its own local values.
QCoro::Task<bool> BenchmarkShareService::saveCardImage(QWidget* card) const {
  const QImage image = renderCard(card);
  if (image.isNull()) throw std::runtime_error(cardTexts().benchCardNotFound().toStdString());
  QByteArray png;
  {
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
  }
  if (png.isEmpty()) throw std::runtime_error(cardTexts().benchCardNotEncoded().toStdString());
  const QString suggested = QStringLiteral("benchmark_result_%1.png").arg(QDateTime::currentMSecsSinceEpoch());
  auto pick = savePathPicker()(card, suggested);
  const std::optional<QString> path = co_await std::move(pick);
  if (!path || path->isEmpty()) co_return false;
  // Written whole or not at all: a failed write leaves no half picture behind.
  QSaveFile file(*path);
  // The short circuit keeps the order: commit() puts the file in place, and it is reached after
  // the full number of bytes was taken.
  if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit())
    throw std::runtime_error(file.errorString().toStdString());
  co_return true;
}

void BenchmarkShareService::copyCardImage(QWidget* card) const {
  const QImage image = renderCard(card);
  if (image.isNull()) throw std::runtime_error(cardTexts().benchCardNotFound().toStdString());
  QApplication::clipboard()->setImage(image);
}

void BenchmarkShareService::copyAsMarkdown(const BenchmarkResult& result) const {
  QApplication::clipboard()->setText(benchmarkMarkdown(result));
}

void BenchmarkShareService::copyAsBenchmarkRunJson(const QList<BenchmarkResult>& results,
                                                   const QString& appVersion) const {
  QApplication::clipboard()->setText(benchmarkRunsJsonArray(results, appVersion));
}

}  // namespace corvelle::app
