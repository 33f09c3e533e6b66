#include "tool_turns/ui/orvik_progress_bar.h"

#include "l10n/gen/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

namespace corvelle::app {
namespace {

constexpr int kBarHeight = 3;

}  // namespace

OrvikProgressBar::OrvikProgressBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("orvikProgressBar"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 4, 12, 2);
  column->setSpacing(2);

  _bar = new QProgressBar(this);
  _bar->setObjectName(QStringLiteral("orvikProgressIndicator"));
  _bar->setRange(0, 0);  // indeterminate: it moves without a known end
  _bar->setTextVisible(false);
  _bar->setFixedHeight(kBarHeight);
  column->addWidget(_bar);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  _line = new QLabel(this);
  _line->setObjectName(QStringLiteral("orvikProgressStatus"));
  _line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _line->setTextFormat(Qt::PlainText);
  QFont italic = _line->font();
  italic.setItalic(true);
  _line->setFont(italic);
  row->addWidget(_line, 1);

  _stop = new QPushButton(this);
  _stop->setObjectName(QStringLiteral("orvikProgressStop"));
  _stop->setFlat(true);
  _stop->setCursor(Qt::PointingHandCursor);
  connect(_stop, &QPushButton::clicked, this, [this] {
    if (_onStop) _onStop();
  });
  row->addWidget(_stop, 0);
  column->addLayout(row);

  _tick = new QTimer(this);
  _tick->setInterval(1000);
  connect(_tick, &QTimer::timeout, this, [this] {
    if (isVisible() && orvikProgress().value()) rebuild();
  });
  _tick->start();
  connect(&orvikProgress(), &OrvikProgress::changed, this, &OrvikProgressBar::rebuild);
  rebuild();
}

QString OrvikProgressBar::elapsedText(qint64 seconds) {
  const auto& texts = AppLocalizations::current();
  seconds = std::max<qint64>(0, seconds);
  if (seconds < 60) return texts.toolTurnsElapsedSeconds(int(seconds));
  return texts.toolTurnsElapsedMinutes(int(std::min<qint64>(seconds / 60, 1'000'000)),
                                       QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

QString OrvikProgressBar::displayStatus(const QString& status) {
  const auto& texts = AppLocalizations::current();
  static const QRegularExpression thinkingStep(QStringLiteral("^Thinking \\(step (\\d{1,4})\\)…$"));
  static const QRegularExpression using_(QStringLiteral("^Using (.+)…$"));
  if (status == u"Thinking…") return texts.toolTurnsThinking();
  if (status == u"Retrying that call…") return texts.toolTurnsRetrying();
  if (status == u"Wrapping up…") return texts.toolTurnsWrappingUp();
  if (const auto m = thinkingStep.match(status); m.hasMatch())
    return texts.toolTurnsThinkingStep(m.captured(1).toInt());
  if (const auto m = using_.match(status); m.hasMatch()) return texts.toolTurnsUsing(m.captured(1));
  return status;
}

QString OrvikProgressBar::lineFor(const OrvikTurnProgress& progress, const QDateTime& now) {
  const auto& texts = AppLocalizations::current();
  if (progress.stopping) return texts.toolTurnsStopping();
  QStringList meta;
  if (progress.step > 1) meta.append(texts.toolTurnsStep(progress.step));
  meta.append(elapsedText(progress.startedAt.isValid() ? progress.startedAt.secsTo(now) : 0));
  return displayStatus(progress.status) + QStringLiteral("  ") + meta.join(QStringLiteral(" · "));
}

void OrvikProgressBar::rebuild() {
  const auto& value = orvikProgress().value();
  if (!value) {
    setVisible(false);
    return;
  }
  const auto& texts = AppLocalizations::current();
  _stop->setText(texts.toolTurnsStop());
  _stop->setToolTip(texts.toolTurnsStopHint());
  _stop->setEnabled(!value->stopping);
  _fullLine = lineFor(*value, QDateTime::currentDateTime());

  // The bar takes the primary colour, and a muted one while the turn winds down.
  QPalette bar = palette();
  bar.setColor(QPalette::Highlight,
               value->stopping ? palette().color(QPalette::PlaceholderText) : palette().color(QPalette::Highlight));
  _bar->setPalette(bar);
  QPalette muted = palette();
  muted.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
  _line->setPalette(muted);
  setVisible(true);
  showLine();
}

void OrvikProgressBar::showLine() {
  _line->setText(_line->fontMetrics().elidedText(_fullLine, Qt::ElideRight, std::max(0, _line->width())));
  _line->setToolTip(_line->text() == _fullLine ? QString() : _fullLine);
}

void OrvikProgressBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  showLine();
}

void OrvikProgressBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The bar and line colours derive from the theme's, and the texts from the language.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) rebuild();
}

void OrvikProgressBar::keyPressEvent(QKeyEvent* event) {
  // Escape stops the turn, as the button does.
  if (event->key() == Qt::Key_Escape && _stop->isEnabled() && _stop->isVisible()) {
    _stop->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace corvelle::app
