#include "widgets/voice_waveform.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

QList<QLineF> voiceWaveformBars(double size, double seconds, std::optional<double> level) {
  QList<QLineF> bars;
  const double mid = size / 2;
  const double depth = level ? 0.15 + 0.85 * std::clamp(std::isfinite(*level) ? *level : 0.0, 0.0, 1.0) : 1.0;
  for (int i = 0; i < 5; ++i) {
    const double s = std::sin(0.4 * i + 6 * seconds);
    const double half = ((s + 1) / 2 * 22 + 8) * depth / 2;
    const double left = mid - 18 - 10 * i;
    const double right = mid + 40 + 10 * i;
    bars << QLineF(left, mid - half, left, mid + half) << QLineF(right, mid - half, right, mid + half);
  }
  return bars;
}

VoiceWaveform::VoiceWaveform(int size, QWidget* parent)
    : QWidget(parent), _color(palette().color(QPalette::Highlight)) {
  setSide(size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void VoiceWaveform::setSide(int size) { setFixedSize(size, size); }

void VoiceWaveform::setActive(bool active) {
  if (_active == active) return;
  _active = active;
  update();
}

void VoiceWaveform::setColor(const QColor& color) {
  if (_color == color) return;
  _color = color;
  update();
}

void VoiceWaveform::setTimeMs(qint64 ms) {
  if (_timeMs == ms) return;
  _timeMs = ms;
  if (_active) update();
}

void VoiceWaveform::setLevel(std::optional<double> level) {
  if (_level == level) return;
  _level = level;
  if (_active) update();
}

void VoiceWaveform::paintEvent(QPaintEvent*) {
  if (!_active) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor ink = _color;
  ink.setAlphaF(0.8 * ink.alphaF());
  painter.setPen(QPen(ink, 4.0, Qt::SolidLine, Qt::RoundCap));
  painter.drawLines(voiceWaveformBars(width(), double(_timeMs) / 1000.0, _level));
}

}  // namespace corvelle::app
