/*
 * Paints the dashboard's two charts from data handed over at construction. The geometry is kept
 * apart from the painting: points() places the sparkline's values, while flexes(), legendTexts()
 * and legendBoxes() give the bar its widths and its legend. heightForWidth() uses the same boxes
 * as the painting, so the layout reserves the room that the wrapped legend takes. Legend texts,
 * boxes and the paint loop are matched by index, so they must pick the same segments in the same
 * order.
 */
#include "cloud_providers/ui/usage_charts.h"

#include "cloud_providers/ui/cloud_usage_texts.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace corvelle::app {

UsageSparkline::UsageSparkline(QList<double> values, int height, QWidget* parent)
    : QWidget(parent), _values(std::move(values)), _height(height) {
  // Equal minimum and maximum fix the height, so only the width follows the layout.
  setMinimumHeight(height);
  setMaximumHeight(height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QList<QPointF> UsageSparkline::points(const QList<double>& values, double width, double height) {
  QList<QPointF> result;
  if (values.isEmpty()) return result;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const double min = *lo;
  // With all values equal the range would be 0 and the division below undefined. Using 1 puts
  // every point on the lower edge of the band.
  const double range = *hi - *lo == 0.0 ? 1.0 : *hi - *lo;
  const qsizetype n = values.size();
  for (qsizetype i = 0; i < n; ++i) {
    // A single value goes to the middle, which also avoids dividing by n - 1 = 0.
    const double x = n == 1 ? width / 2.0 : double(i) / double(n - 1) * width;
    // y grows downwards, so larger values get a smaller y. At a height of 100 the minimum lies at
    // 92.5 and the maximum at 7.5, leaving 7.5 free at both ends.
    const double y = height - (values[i] - min) / range * 0.85 * height - 0.075 * height;
    result.append({x, y});
  }
  return result;
}

void UsageSparkline::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The early return also protects the first() and last() calls below, which need at least one
  // point.
  if (_values.isEmpty()) {
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(rect(), Qt::AlignCenter, cloudUsageTexts().noData);
    return;
  }
  const QColor primary = palette().color(QPalette::Highlight);
  const auto pts = points(_values, width(), height());
  QPainterPath area;
  // The area starts and ends on the bottom edge, below the first and last points. With one value
  // both area and line are empty and just the dot shows.
  area.moveTo(pts.first().x(), height());
  for (const auto& p : pts) area.lineTo(p);
  area.lineTo(pts.last().x(), height());
  area.closeSubpath();
  QColor fill = primary;
  fill.setAlphaF(0.15);
  painter.fillPath(area, fill);
  QPainterPath line;
  line.moveTo(pts.first());
  for (qsizetype i = 1; i < pts.size(); ++i) line.lineTo(pts[i]);
  painter.setPen(QPen(primary, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(line);
  // Without a pen the dot keeps its radius of 3.5 and gets no outline.
  painter.setPen(Qt::NoPen);
  painter.setBrush(primary);
  painter.drawEllipse(pts.last(), 3.5, 3.5);
}

ProviderDistributionBar::ProviderDistributionBar(QList<ProviderSegment> segments, int height, QWidget* parent)
    : QWidget(parent), _segments(std::move(segments)), _height(height) {
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The height depends on the width because a narrower bar wraps its legend into more rows.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Case does not matter, and an unknown or empty id gives grey.
QColor ProviderDistributionBar::getProviderColor(const QString& providerId) {
  const QString id = providerId.toLower();
  if (id == QLatin1String("anthropic")) return QColor(0xD9, 0x77, 0x57);
  if (id == QLatin1String("openai")) return QColor(0x10, 0xA3, 0x7F);
  if (id == QLatin1String("google")) return QColor(0x42, 0x85, 0xF4);
  if (id == QLatin1String("openrouter")) return QColor(0x63, 0x66, 0xF1);
  if (id == QLatin1String("verovizo")) return QColor(0xF5, 0x9E, 0x0B);
  return QColor(Qt::gray);
}

double ProviderDistributionBar::total() const {
  double sum = 0.0;
  for (const auto& segment : _segments) sum += segment.value;
  return sum;
}

QList<int> ProviderDistributionBar::flexes(const QList<ProviderSegment>& segments) {
  double sum = 0.0;
  for (const auto& segment : segments) sum += segment.value;
  QList<int> result;
  for (const auto& segment : segments) {
    const double share = sum > 0.0 ? segment.value / sum : 0.0;
    // Values 3 and 1 give 750 and 250. Values 99.5 and 0.5 give 995 and 0, so the parts need not
    // add up to 1000 and paintEvent() divides by their real sum.
    result.append(share < 0.01 ? 0 : int(std::lround(share * 1000.0)));
  }
  return result;
}

QStringList ProviderDistributionBar::legendTexts() const {
  QStringList texts;
  const double sum = total();
  if (_segments.isEmpty() || sum <= 0.0) return texts;
  // A segment too small for the bar is still listed: a share of 0.4 % reads "0%".
  for (const auto& segment : _segments)
    if (segment.value > 0.0)
      texts.append(QStringLiteral("%1 %2%").arg(segment.label).arg(segment.value / sum * 100.0, 0, 'f', 0));
  return texts;
}

QList<QRectF> ProviderDistributionBar::legendBoxes(int width) const {
  QList<QRectF> boxes;
  const QFontMetricsF metrics(font());
  double x = 0.0;
  double y = _height + 8.0;
  const double rowHeight = std::max(10.0, metrics.height());
  for (const auto& text : legendTexts()) {
    // A 10-pixel colour square, a gap of 4 and the text; paintEvent() uses the same offsets.
    const double w = 10.0 + 4.0 + metrics.horizontalAdvance(text);
    // At width 200 with entries 100 wide, the second would start at 116 and end at 216, so it
    // moves to the next row. The test for x above 0 keeps an entry wider than the whole row from
    // leaving an empty row before it.
    if (x > 0.0 && x + w > width) {
      x = 0.0;
      y += rowHeight + 6.0;
    }
    boxes.append(QRectF(x, y, w, rowHeight));
    x += w + 16.0;
  }
  return boxes;
}

int ProviderDistributionBar::heightForWidth(int width) const {
  const auto boxes = legendBoxes(width);
  // The last box is on the lowest row. With a bar of 24 and one row 16 high the result is 24 + 8 +
  // 16 = 48.
  return boxes.isEmpty() ? _height : int(std::ceil(boxes.last().bottom()));
}

void ProviderDistributionBar::paintEvent(QPaintEvent*) {
  const double sum = total();
  if (_segments.isEmpty() || sum <= 0.0) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, width(), _height), 12, 12);
  // The clip rounds the bar's ends and must be undone by restore(), or the legend below the bar
  // would be cut away.
  painter.save();
  painter.setClipPath(clip);
  const auto parts = flexes(_segments);
  int whole = 0;
  for (int part : parts) whole += part;
  double x = 0.0;
  for (qsizetype i = 0; i < _segments.size(); ++i) {
    // whole is 0 when every share is below 1 %, as with more than a hundred equal segments;
    // nothing is filled then.
    if (parts[i] == 0 || whole == 0) continue;
    const double w = double(parts[i]) / double(whole) * width();
    // The extra half pixel closes the faint seam that antialiasing leaves between neighbours. x
    // advances by w alone, so the widths still add up to the bar's width.
    painter.fillRect(QRectF(x, 0, w + 0.5, _height), _segments[i].color);
    x += w;
  }
  painter.restore();
  const auto boxes = legendBoxes(width());
  const auto texts = legendTexts();
  qsizetype entry = 0;
  painter.setPen(palette().color(QPalette::WindowText));
  for (const auto& segment : _segments) {
    // The same test as in legendTexts(), so entry counts only listed segments and stays in step
    // with boxes and texts.
    if (segment.value <= 0.0) continue;
    const QRectF box = boxes[entry];
    painter.fillRect(QRectF(box.left(), box.center().y() - 5, 10, 10), segment.color);
    painter.drawText(QRectF(box.left() + 14, box.top(), box.width() - 14, box.height()), Qt::AlignVCenter,
                     texts[entry]);
    ++entry;
  }
}

}  // namespace corvelle::app
