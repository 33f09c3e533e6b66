// Each pattern of the skill suggester on 100 KB lines built to make a backtracking search retry
// (long runs of blanks, digits and near misses), and a whole evaluation of each line, against a
// bare scan that reads every character of the same line once. Best of 5 rounds for each.
// Last line: ratio=<slowest pattern or evaluation over the bare scan>.

#include "skills/skill_suggester.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

using namespace corvelle::app;

namespace {

constexpr int kSize = 100 * 1024;
constexpr int kRounds = 5;

QString fill(QString head, const QString& unit, const QString& tail = QString()) {
  while (head.size() + unit.size() + tail.size() <= kSize) head += unit;
  return head + tail;
}

template <typename F>
double bestMs(F&& f) {
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    QElapsedTimer t;
    t.start();
    f();
    best = std::min(best, t.nsecsElapsed() / 1e6);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QList<std::pair<const char*, QString>> lines = {
      {"blanks after a verb", fill(QStringLiteral("build"), QStringLiteral(" "), QStringLiteral("x"))},
      {"blanks before the topic",
       fill(QStringLiteral("write a wiki about a"), QStringLiteral(" "), QStringLiteral("b"))},
      {"verbs and articles", fill(QString(), QStringLiteral("make me a new "))},
      {"digits after in", fill(QStringLiteral("in "), QStringLiteral("1"))},
      {"blanks after a number", fill(QStringLiteral("in 1"), QStringLiteral(" "), QStringLiteral("x"))},
      {"leading blanks", fill(QString(), QStringLiteral(" "), QStringLiteral("remind x"))},
      {"please and blanks", fill(QStringLiteral("please"), QStringLiteral(" "), QStringLiteral("x"))},
      {"scheme near misses", fill(QString(), QStringLiteral("https:/"))},
      {"one long address", fill(QStringLiteral("https://"), QStringLiteral("a"))},
      {"empty lines", fill(QString(), QStringLiteral("\nFrom"))},
      {"at signs and line feeds", fill(QString(), QStringLiteral("@\n"))},
  };

  SkillSuggester suggester;
  double slowest = 0;
  double scanTotal = 0;
  int scanCount = 0;
  const auto patterns = SkillSuggester::namedPatterns();
  for (const auto& [lineName, line] : lines) {
    qsizetype sink = 0;
    const double scan = bestMs([&]() {
      for (const QChar c : line) sink += c.unicode() == u'\x01';
    });
    scanTotal += scan;
    ++scanCount;
    std::printf("%-26s scan %.3f ms", lineName, scan);
    for (const auto& [patternName, regex] : patterns) {
      const double ms = bestMs([&]() { sink += regex.match(line).hasMatch(); });
      slowest = std::max(slowest, ms);
      std::printf("  %s %.3f", qPrintable(patternName), ms);
    }
    const double whole = bestMs([&]() {
      sink += suggester.evaluate(SuggesterSignal::textChange(line)).has_value();
      sink += suggester.interceptOnSend(line).has_value();
    });
    slowest = std::max(slowest, whole);
    std::printf("  evaluate+send %.3f ms%s\n", whole, sink < 0 ? "!" : "");
  }
  const double scan = scanTotal / scanCount;
  std::printf("slowest %.3f ms on %d KB, bare scan %.3f ms\n", slowest, kSize / 1024, scan);
  std::printf("ratio=%.1f\n", slowest / std::max(scan, 1e-6));
  return 0;
}
