// MiniAppStore::query (with a match, reading the whole collection) and MiniAppStore::add on a
// 10,000-record collection, against a bare loop that reads the same JSON Lines file, parses
// each line with nlohmann, keeps the matching objects, and appends one compact record. Both
// run alternately in one process over copies of the same file. Last line:
// ratio=<store time over bare loop time> (best of the rounds).

#include "mini_apps/mini_app_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

using namespace corvelle::app;
using ojson = nlohmann::ordered_json;

namespace {

constexpr int kRecords = 10000;
constexpr int kRounds = 41;
constexpr int kAddsPerRound = 20;

QByteArray collection() {
  QByteArray bytes;
  for (int i = 0; i < kRecords; ++i) {
    ojson record = ojson::object();
    record["id"] = "r" + std::to_string(i);
    record["ts"] = "2026-01-01T10:00:00.000Z";
    record["text"] = "Entry number " + std::to_string(i) + " with a little text";
    record["ml"] = 250 + i % 7;
    record["done"] = i % 10 == 0;
    bytes += QByteArray::fromStdString(record.dump()) + '\n';
  }
  return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) std::abort();
}

qint64 timeStore(const MiniAppStore& store, const MiniApp& app, qsizetype* count) {
  QElapsedTimer timer;
  timer.start();
  const auto found = store.query(app, QStringLiteral("log"), std::numeric_limits<int>::max(), ojson{{"done", true}});
  for (int i = 0; i < kAddsPerRound; ++i) store.add(app, QStringLiteral("log"), ojson{{"ml", 250}, {"done", false}});
  *count = found.size();
  return timer.nsecsElapsed();
}

qint64 timeBare(const QString& path, qsizetype* count) {
  QElapsedTimer timer;
  timer.start();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) std::abort();
  const QByteArray bytes = file.readAll();
  file.close();
  std::vector<ojson> found;
  const ojson want = true;
  const char* p = bytes.constData();
  const char* end = p + bytes.size();
  while (p < end) {
    const char* e = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!e) e = end;
    ojson record = ojson::parse(p, e, nullptr, false);
    if (record.is_object()) {
      const auto done = record.find("done");
      if (done != record.end() && *done == want) found.push_back(std::move(record));
    }
    p = e + 1;
  }
  for (int i = 0; i < kAddsPerRound; ++i) {
    ojson record = ojson::object();
    record["id"] = "b" + std::to_string(i);
    record["ts"] = "2026-01-01T10:00:00.000Z";
    record["ml"] = 250;
    record["done"] = false;
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append)) std::abort();
    out.write(QByteArray::fromStdString(record.dump()) + '\n');
    out.flush();
  }
  *count = static_cast<qsizetype>(found.size());
  return timer.nsecsElapsed();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  QTemporaryDir root;
  if (!root.isValid()) return 1;
  const MiniAppStore store(root.path());
  const ojson actions = ojson::parse(R"([{"name":"add","kind":"add","collection":"log"}])");
  const MiniApp app = store.create(actions, QStringLiteral("<p></p>"), QStringLiteral("widgets"),
                                   QStringLiteral("Bench"), QStringLiteral("bench"));
  const QByteArray bytes = collection();
  const QString storeFile = MiniAppStore::collectionFile(app, QStringLiteral("log"));
  const QString bareFile = root.filePath(QStringLiteral("bare.jsonl"));

  qint64 bestStore = std::numeric_limits<qint64>::max();
  qint64 bestBare = std::numeric_limits<qint64>::max();
  qsizetype storeCount = 0, bareCount = 0;
  for (int round = 0; round < kRounds; ++round) {
    writeFile(storeFile, bytes);
    writeFile(bareFile, bytes);
    if (round % 2 == 0) {
      bestStore = std::min(bestStore, timeStore(store, app, &storeCount));
      bestBare = std::min(bestBare, timeBare(bareFile, &bareCount));
    } else {
      bestBare = std::min(bestBare, timeBare(bareFile, &bareCount));
      bestStore = std::min(bestStore, timeStore(store, app, &storeCount));
    }
  }
  if (storeCount != bareCount) {
    std::fprintf(stderr, "the two loops disagree: %lld against %lld matches\n", static_cast<long long>(storeCount),
                 static_cast<long long>(bareCount));
    return 1;
  }
  std::printf("records=%d matches=%lld adds=%d rounds=%d\n", kRecords, static_cast<long long>(storeCount),
              kAddsPerRound, kRounds);
  std::printf("store_ms=%.3f bare_ms=%.3f\n", bestStore / 1e6, bestBare / 1e6);
  std::printf("ratio=%.3f\n", static_cast<double>(bestStore) / static_cast<double>(bestBare));
  return 0;
}
