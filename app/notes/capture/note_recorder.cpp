/*
 * Measures how loud a block of samples is and maps it onto a meter scale.
 */
#include "notes/capture/note_recorder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvelle::app::note_recorder {

double levelDbfs(const qint16* samples, qsizetype count) {
  if (count <= 0) return -std::numeric_limits<double>::infinity();
  double sum = 0;
  for (qsizetype i = 0; i < count; ++i) {
    const double s = samples[i] / 32768.0;
    sum += s * s;
  }
  const double rms = std::sqrt(sum / double(count));
  if (rms <= 0) return -std::numeric_limits<double>::infinity();
  return 20.0 * std::log10(rms);
}

double normaliseDbfs(double dbfs) {
  if (!std::isfinite(dbfs)) return 0.0;
  // A level of -25 gives (-25 + 50) / 50 = 0.5, while +5 is cut to 1.
  return std::clamp((dbfs + 50.0) / 50.0, 0.0, 1.0);
}

}  // namespace corvelle::app::note_recorder
