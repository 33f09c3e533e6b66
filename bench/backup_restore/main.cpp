// Restoring a backup whose preferences hold 5,000 per-chat settings (one reaction list a
// chat) into a fresh home, against writing the resulting preferences file once with the
// atomic writer. Last line: ratio=<restore over one write of the file>.
#include "chat_store/chat_list_store.h"
#include "export/backup_manager.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <cstdio>

using namespace corvelle;
using namespace corvelle::app;

// Builds the backup in a temporary home, times its restore, then times one atomic write of the
// bytes the restore left on disk. Both timings thus concern the same final content, and their
// quotient is the result. A failed step returns 1 before any figure is printed.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  constexpr int kSettings = 5000;
  QTemporaryDir home;
  // Must precede the first use of the preferences, so that they resolve to the temporary home.
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  nlohmann::ordered_json preferences = nlohmann::ordered_json::object();
  for (int i = 0; i < kSettings; ++i) preferences["chat_reactions_chat-" + std::to_string(i)] = "{\"r\":\"+1\"}";
  // nlohmann reads a list of string-led pairs as an object, here {"preferences": {...}}.
  const nlohmann::ordered_json doc = {{"preferences", preferences}};
  const QString path = home.filePath(QStringLiteral("backup.json"));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::fromStdString(doc.dump())) < 0) return 1;
  // Flushes QFile's buffer; the restore reopens the file by path.
  file.close();

  QElapsedTimer timer;
  timer.start();
  const RestoreResult result = BackupManager::restoreBackup(path);
  const double restoreMs = double(timer.nsecsElapsed()) / 1e6;
  // Skipped settings would mean less work and a flattering ratio.
  if (!result.ok || !result.leftOut.isEmpty()) {
    std::fprintf(stderr, "restore failed or left settings out: %s\n", qPrintable(result.error));
    return 1;
  }
  QFile stored(platform::Preferences::instance().filePath());
  if (!stored.open(QIODevice::ReadOnly)) return 1;
  const QByteArray bytes = stored.readAll();
  // Restarted after readAll, so reading isn't counted.
  timer.restart();
  if (!platform::writeFileAtomically(home.filePath(QStringLiteral("copy.json")), bytes)) return 1;
  const double writeMs = double(timer.nsecsElapsed()) / 1e6;
  std::printf("restore of %d settings: %.1f ms\n", kSettings, restoreMs);
  std::printf("one atomic write of the %lld-byte preferences file: %.2f ms\n", static_cast<long long>(bytes.size()),
              writeMs);
  // For example, 30 ms over 2 ms prints ratio=15.0.
  std::printf("ratio=%.1f\n", restoreMs / writeMs);
  return 0;
}
