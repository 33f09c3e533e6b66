#pragma once

#include "common/temp_home.h"
#include "memory/memory_extractor.h"
#include "memory/memory_manager.h"
#include "platform/preferences.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

#include <memory>

namespace corvelle::test {

// A temporary home with a fresh memory store whose clock the test moves.
class MemoryHome {
 public:
  MemoryHome() {
    app::MemoryManager::resetForTesting();
    app::MemoryExtractor::resetForTesting();
    platform::Preferences::setPrefix(QStringLiteral("ollama."));
    platform::Preferences::instance();
    clock = std::make_shared<QDateTime>(QDateTime(QDate(2026, 3, 1), QTime(12, 0)));
    fresh();
  }
  ~MemoryHome() {
    app::MemoryManager::resetForTesting();
    app::MemoryExtractor::resetForTesting();
  }
  // A new store instance over the same file, as at the next start.
  app::MemoryManager& fresh() {
    app::MemoryManager::resetForTesting();
    auto& store = app::MemoryManager::instance();
    store.setClockForTesting([c = clock]() { return *c; });
    return store;
  }
  app::MemoryManager& store() { return app::MemoryManager::instance(); }
  platform::Preferences& prefs() { return platform::Preferences::instance(); }
  void advance(qint64 seconds) { *clock = clock->addSecs(seconds); }

  TempHome home;
  std::shared_ptr<QDateTime> clock;
};

}  // namespace corvelle::test

// Readable failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE
