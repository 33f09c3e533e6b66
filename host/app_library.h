#pragma once

#include <QString>

#include <thread>

namespace corvelle::host {

// The app library (and with it everything only the app needs: QtNetwork, SQLite, the
// engines), loaded on a thread of its own from construction on, so that the loader's work
// overlaps what the host does meanwhile. Create it after QApplication: that loads the
// platform plug-in, and the loader serialises every load behind one lock. Once loaded, the
// same thread runs the library's corvelle_app_prepare, when it has one.
class AppLibrary {
 public:
  using Entry = void (*)();

  explicit AppLibrary(QString fileName);
  // Waits for the load; the library stays loaded until the process ends.
  ~AppLibrary();
  AppLibrary(const AppLibrary&) = delete;
  AppLibrary& operator=(const AppLibrary&) = delete;

  // Waits for the load and returns the app's entry, or nullptr with error() saying why.
  Entry entry();
  QString error() const { return _error; }

 private:
  void wait();
  QString _fileName;
  void* _handle = nullptr;
  QString _error;
  std::thread _loading;
};

}  // namespace corvelle::host
