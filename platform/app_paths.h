#pragma once

#include <QString>

namespace corvelle::platform {

// Where the app keeps its files. With CORVELLE_HOME set, everything lives below that
// folder, so tests and a second instance never touch a real profile.
class AppPaths {
 public:
  // Application data (preferences, keychain, databases, models). Created on demand.
  static QString dataDir();
  // The person's documents as the app sees them (exports, picked files' defaults).
  static QString documentsDir();
  // Disposable files.
  static QString cacheDir();
  static QString tempDir();

  // dataDir() + "/" + relative, with the parent folder created.
  static QString dataFile(const QString& relative);

 private:
  static QString ensure(const QString& path);
};

}  // namespace corvelle::platform
