/*
 * Draws a small ring for the share of the context window in use and, when clicked, opens a dialog
 * with the figures behind it. The figures are pulled through a source callback: refresh() stores a
 * copy, and painting, the tooltip and the dialog work from that copy, so a change shows after the
 * next refresh(). The ring and the dialog's larger RingView share paintContextRing(), and both
 * take their colour from the level of the clamped percentage.
 */
#include "conversation/ui/context_usage_indicator.h"

#include "conversation/ui/conversation_icons.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include "l10n/gen/app_localizations.h"

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

// Levels other than Red and Orange share the default icon, so a new level would show it too until
// it gets a case.
ConversationIcon levelIcon(ContextLevel level) {
  switch (level) {
    case ContextLevel::Red:
      return ConversationIcon::Stop;
    case ContextLevel::Orange:
      return ConversationIcon::Insights;
    default:
      return ConversationIcon::Think;
  }
}

// The dialog's large ring with its text in the middle. It holds fixed values from construction, so
// it does not follow later refreshes.
class RingView : public QWidget {
 public:
  RingView(double fraction, QColor fill, QColor track, QString centre, QWidget* parent)
      : QWidget(parent), _fraction(fraction), _fill(fill), _track(track), _centre(std::move(centre)) {
    setFixedSize(120, 120);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintContextRing(&p, rect(), _fraction, _fill, _track, 12);
    QFont f = font();
    f.setPixelSize(24);
    f.setBold(true);
    p.setFont(f);
    p.setPen(_fill);
    p.drawText(rect(), Qt::AlignCenter, _centre);
  }

 private:
  double _fraction;
  QColor _fill;
  QColor _track;
  QString _centre;
};

}  // namespace

void paintContextRing(QPainter* p, const QRectF& box, double fraction, const QColor& fill, const QColor& track,
                      double strokeWidth) {
  p->setRenderHint(QPainter::Antialiasing);
  // The stroke is centred on the circle, so half its width is taken off each side: a 22 px box
  // with a 2.75 px stroke gives a radius of 9.625, and the outer edge just touches the box. The
  // box should be square, since its height plays no part in the radius.
  const double radius = (box.width() - strokeWidth) / 2;
  const QPointF c = box.center();
  const QRectF circle(c.x() - radius, c.y() - radius, radius * 2, radius * 2);
  p->setPen(QPen(track, strokeWidth, Qt::SolidLine, Qt::RoundCap));
  p->setBrush(Qt::NoBrush);
  p->drawEllipse(circle);
  const double f = std::clamp(fraction, 0.0, 1.0);
  // Leaves the bare track for an empty window; the round caps could otherwise show as a dot.
  if (f <= 0) return;
  p->setPen(QPen(fill, strokeWidth, Qt::SolidLine, Qt::RoundCap));
  // Qt's angles run counter-clockwise from three o'clock in 1/16 degrees.
  p->drawArc(circle, 90 * 16, -static_cast<int>(std::lround(f * 360 * 16)));
}

ContextUsageIndicator::ContextUsageIndicator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("contextUsageIndicator"));
  setFixedSize(30, 30);
  setCursor(Qt::PointingHandCursor);
}

// Reads the source at once, so the ring is right without a separate refresh(). An empty source
// gives default figures.
void ContextUsageIndicator::setStatsSource(std::function<ContextStats()> source) {
  _source = std::move(source);
  refresh();
}

void ContextUsageIndicator::setTrackColor(const QColor& color) {
  _track = color;
  update();
}

void ContextUsageIndicator::refresh() {
  const ContextStats next = _source ? _source() : ContextStats{};
  const bool changed =
      next.percentage != _stats.percentage || contextLevel(next.percentage) != contextLevel(_stats.percentage);
  _stats = next;
  // Set even when the percentage is unchanged, since the tooltip is built from all the figures;
  // the repaint depends on the percentage alone.
  setToolTip(contextTooltip(_stats));
  if (changed) update();
}

void ContextUsageIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const double pct = std::clamp(_stats.percentage, 0.0, 100.0);
  const auto level = contextLevel(pct);
  const QColor color(contextLevelColor(level));
  // Centres a 22 px ring in the 30 px widget, 4 px from each edge. The icon is 11 px wide, hence
  // the 5.5 px steps back from the centre.
  const QRectF box((width() - 22) / 2.0, (height() - 22) / 2.0, 22, 22);
  paintContextRing(&p, box, pct / 100.0, color, _track, 2.75);
  const QPixmap icon = conversationPixmap(levelIcon(level), color, 11, devicePixelRatioF());
  p.drawPixmap(QPointF(box.center().x() - 5.5, box.center().y() - 5.5), icon);
}

void ContextUsageIndicator::mouseReleaseEvent(QMouseEvent* event) {
  // A press that is dragged off the ring before the release opens nothing.
  if (rect().contains(event->position().toPoint())) showDetails();
}

QWidget* ContextUsageIndicator::showDetails() {
  refresh();
  // The dialog is filled from this one copy, so its rows agree with one another and stay as they
  // are while it is open.
  const ContextStats s = _stats;
  const double pct = std::clamp(s.percentage, 0.0, 100.0);
  const QColor color(contextLevelColor(contextLevel(pct)));
  auto* d = new QDialog(window());
  d->setObjectName(QStringLiteral("contextWindowDialog"));
  // The dialog deletes itself when closed, so a caller must not keep the returned pointer past
  // that.
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowTitle(AppLocalizations::current().columnContextWindow());
  auto* v = new QVBoxLayout(d);
  auto* title = new QLabel(AppLocalizations::current().columnContextWindow(), d);
  title->setStyleSheet(QStringLiteral("font-weight:bold;font-size:13pt;"));
  v->addWidget(title);
  v->addWidget(new RingView(pct / 100.0, color, _track, QString::number(std::llround(pct)) + QLatin1Char('%'), d), 0,
               Qt::AlignHCenter);
  const auto row = [&](const QString& label, const QString& value) {
    auto* h = new QHBoxLayout;
    auto* l = new QLabel(label, d);
    l->setObjectName(QStringLiteral("contextRowLabel"));
    auto* r = new QLabel(value, d);
    r->setObjectName(QStringLiteral("contextRowValue"));
    r->setStyleSheet(QStringLiteral("font-weight:600;"));
    h->addWidget(l);
    h->addStretch();
    h->addWidget(r);
    v->addLayout(h);
  };
  row(AppLocalizations::current().columnTokensUsed(), formatTokenCount(s.used));
  // A missing overhead counts as zero, and the row is left out for zero.
  const qint64 extra = s.systemTokenOverhead.value_or(0);
  if (extra > 0) row(AppLocalizations::current().columnAttachmentsRow(), QStringLiteral("~") + formatTokenCount(extra));
  row(AppLocalizations::current().columnAvailable(), formatTokenCount(s.available));
  row(AppLocalizations::current().columnContextSize(), formatTokenCount(s.limit));
  row(AppLocalizations::current().columnReservedForResponse(), formatTokenCount(s.reserved));
  row(AppLocalizations::current().columnMessages(), QString::number(s.messageCount));
  const auto notice = contextNotice(s);
  if (notice != ContextNotice::None) {
    auto* n = new QLabel(contextNoticeText(notice, s), d);
    n->setObjectName(QStringLiteral("contextNotice"));
    n->setWordWrap(true);
    // LargeWindow is the one notice in green; the others are orange.
    const bool warn = notice != ContextNotice::LargeWindow;
    const QColor c = warn ? QColor(0xFF, 0x98, 0x00) : QColor(0x4C, 0xAF, 0x50);
    QColor tint = c;
    tint.setAlphaF(0.1);
    QColor border = c;
    border.setAlphaF(0.3);
    // The ARGB form keeps the alpha set above, which the plain colour name would lose and so paint
    // a solid box.
    n->setStyleSheet(QStringLiteral("background:%1;border:1px solid %2;border-radius:8px;padding:8px;")
                         .arg(tint.name(QColor::HexArgb), border.name(QColor::HexArgb)));
    v->addWidget(n);
  }
  auto* close = new QPushButton(AppLocalizations::current().columnClose(), d);
  QObject::connect(close, &QPushButton::clicked, d, &QDialog::accept);
  v->addWidget(close, 0, Qt::AlignRight);
  // Returns at once with the dialog shown, so the caller gets the pointer while it is still open.
  d->open();
  return d;
}

}  // namespace corvelle::app
