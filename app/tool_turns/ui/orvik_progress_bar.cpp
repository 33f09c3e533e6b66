/*
 * Draws the strip for a running persona tool turn: a sweeping line, one status line and a stop
 * button. All it shows is read from orvikProgress() in rebuild(), which runs on each changed()
 * signal, once a second for the elapsed time, and on a language or palette change; an empty value
 * hides the strip. The button and Escape both lead to the _onStop callback, and the stopping look
 * appears only when the shared value says so.
 */
#include "tool_turns/ui/orvik_progress_bar.h"

#include "l10n/gen/app_localizations.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {
namespace {

constexpr int kBarHeight = 3;
constexpr int kFrameMs = 33;
constexpr int kSweepMs = 1400;

// A thin line with a segment sweeping across it: the turn has no known end. It only animates
// while shown.
class SweepLine : public QWidget {
 public:
  explicit SweepLine(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kBarHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _frames.setInterval(kFrameMs);
    connect(&_frames, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  }
  void setColor(const QColor& color) {
    _color = color;
    update();
  }
  QColor color() const { return _color; }

 protected:
  void showEvent(QShowEvent*) override {
    // Restarting the clock lets each showing begin with the segment just outside the edge.
    _clock.start();
    _frames.start();
  }
  void hideEvent(QHideEvent*) override { _frames.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QColor track = _color;
    track.setAlphaF(0.18f);
    painter.fillRect(rect(), track);
    // Position follows elapsed time, not a frame count, so late frames do not slow the sweep. At
    // 700 ms the phase is 0.5; with a width of 300 the segment is 100 and x is -100 + 0.5 * 400 =
    // 100.
    const double phase = double(_clock.isValid() ? _clock.elapsed() % kSweepMs : 0) / kSweepMs;
    const int segment = std::max(24, width() / 3);
    int x = int(-segment + phase * (width() + segment));
    // Mirrors the sweep for right-to-left layouts: at phase 0 and width 300, x becomes 300 + 100 -
    // 100 = 300, just past the right edge.
    if (layoutDirection() == Qt::RightToLeft) x = width() - x - segment;
    painter.fillRect(QRect(x, 0, segment, height()), _color);
  }

 private:
  QTimer _frames;
  QElapsedTimer _clock;
  QColor _color;
};

}  // namespace

OrvikProgressBar::OrvikProgressBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("orvikProgressBar"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 4, 12, 2);
  column->setSpacing(2);

  _bar = new SweepLine(this);
  _bar->setObjectName(QStringLiteral("orvikProgressIndicator"));
  column->addWidget(_bar);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  _line = new QLabel(this);
  _line->setObjectName(QStringLiteral("orvikProgressStatus"));
  // Ignored keeps a long status from widening the strip; the label takes the room left and
  // showLine() cuts the text to it.
  _line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The status can carry a tool name, which must not be read as markup.
  _line->setTextFormat(Qt::PlainText);
  QFont italic = _line->font();
  italic.setItalic(true);
  _line->setFont(italic);
  row->addWidget(_line, 1);

  _stop = new QToolButton(this);
  _stop->setObjectName(QStringLiteral("orvikProgressStop"));
  _stop->setAutoRaise(true);
  _stop->setToolButtonStyle(Qt::ToolButtonTextOnly);
  _stop->setCursor(Qt::PointingHandCursor);
  connect(_stop, &QToolButton::clicked, this, [this] {
    if (_onStop) _onStop();
  });
  row->addWidget(_stop, 0);
  column->addLayout(row);

  _tick = new QTimer(this);
  _tick->setInterval(1000);
  // The shared value does not change as time passes, so the elapsed text needs its own refresh.
  connect(_tick, &QTimer::timeout, this, [this] {
    if (isVisible() && orvikProgress().value()) rebuild();
  });
  _tick->start();
  connect(&orvikProgress(), &OrvikProgress::changed, this, &OrvikProgressBar::rebuild);
  rebuild();
}

QString OrvikProgressBar::elapsedText(qint64 seconds) {
  const auto& texts = AppLocalizations::current();
  // A start time ahead of the clock counts as zero. Seconds past a minute get two digits: 125
  // gives 2 and "05".
  seconds = std::max<qint64>(0, seconds);
  if (seconds < 60) return texts.toolTurnsElapsedSeconds(int(seconds));
  return texts.toolTurnsElapsedMinutes(int(std::min<qint64>(seconds / 60, 1'000'000)),
                                       QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

QString OrvikProgressBar::displayStatus(const QString& status) {
  const auto& texts = AppLocalizations::current();
  // At most four digits, so the later toInt() cannot overflow.
  static const QRegularExpression thinkingStep(QStringLiteral("^Thinking \\(step (\\d{1,4})\\)…$"));
  static const QRegularExpression using_(QStringLiteral("^Using (.+)…$"));
  if (status == u"Thinking…") return texts.toolTurnsThinking();
  if (status == u"Retrying that call…") return texts.toolTurnsRetrying();
  if (status == u"Wrapping up…") return texts.toolTurnsWrappingUp();
  if (const auto m = thinkingStep.match(status); m.hasMatch())
    return texts.toolTurnsThinkingStep(m.captured(1).toInt());
  // The isolate characters keep a left-to-right tool name from reordering the words around it in
  // right-to-left text.
  if (const auto m = using_.match(status); m.hasMatch())
    return texts.toolTurnsUsing(QChar(0x2068) + m.captured(1) + QChar(0x2069));
  // A status in no known form is shown as it came.
  return status;
}

QString OrvikProgressBar::lineFor(const OrvikTurnProgress& progress, const QDateTime& now) {
  const auto& texts = AppLocalizations::current();
  if (progress.stopping) return texts.toolTurnsStopping();
  QStringList meta;
  // The first step goes unnumbered; from step 2 on, its text stands before the time.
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
  // Once stopping, neither a click nor Escape can ask again.
  _stop->setEnabled(!value->stopping);
  _fullLine = lineFor(*value, QDateTime::currentDateTime());

  // The bar takes the primary colour, and a muted one while the turn winds down.
  static_cast<SweepLine*>(_bar)->setColor(value->stopping ? palette().color(QPalette::PlaceholderText)
                                                          : palette().color(QPalette::Highlight));
  // Stop reads as an action in the primary colour, and plainly greyed once pressed; the
  // theme's style sheet would otherwise colour it as any other tool button.
  _stop->setStyleSheet(
      QStringLiteral("QToolButton { color: %1; font-weight: 600; } QToolButton:disabled { color: %2; }")
          .arg(palette().color(QPalette::Highlight).name(), palette().color(QPalette::PlaceholderText).name()));
  QPalette muted = palette();
  muted.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
  _line->setPalette(muted);
  // Has no effect on a strip already showing, so the one-second refresh does not restart the
  // sweep.
  setVisible(true);
  showLine();
}

void OrvikProgressBar::showLine() {
  // Cuts from the kept full line, so widening the strip brings text back; the tooltip holds the
  // whole line only while it is cut.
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
  // With nothing to stop, Escape goes on to the default handling.
  QWidget::keyPressEvent(event);
}

}  // namespace corvelle::app
