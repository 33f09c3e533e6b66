#pragma once

// What the benches share: the median they report, and filler text drawn from a vocabulary.

#include <QLatin1String>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvelle::bench {

// The upper middle of an even count; the runs are never empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `count` words of `vocab`, each drawn alike, joined by single spaces.
template <std::size_t N>
QString words(QRandomGenerator& rng, const char* const (&vocab)[N], int count) {
  QString out;
  for (int i = 0; i < count; ++i) {
    if (i) out += QLatin1Char(' ');
    out += QLatin1String(vocab[rng.bounded(int(N))]);
  }
  return out;
}

}  // namespace corvelle::bench
