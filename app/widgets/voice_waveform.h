#pragma once

#include <QColor>
#include <QLineF>
#include <QList>
#include <QWidget>

#include <optional>

namespace corvelle::app {

// The ten bars of a level waveform in a square of side `size` at animation time `seconds`:
// five either side of the centre, each 8 to 30 units tall at full level. Without a level the
// bars are full height; a level is clamped to 0..1 and never draws them below 0.15.
QList<QLineF> voiceWaveformBars(double size, double seconds, std::optional<double> level);

// A level waveform; inactive it is an empty square of the same size. The caller moves its time.
class VoiceWaveform : public QWidget {
  Q_OBJECT
 public:
  explicit VoiceWaveform(int size = 110, QWidget* parent = nullptr);

  void setActive(bool active);
  void setColor(const QColor& color);
  void setTimeMs(qint64 ms);
  void setLevel(std::optional<double> level);
  void setSide(int size);

  bool active() const { return _active; }
  std::optional<double> level() const { return _level; }
  QColor color() const { return _color; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _active = false;
  QColor _color;
  qint64 _timeMs = 0;
  std::optional<double> _level;
};

}  // namespace corvelle::app
