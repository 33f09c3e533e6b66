#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace corvelle::app {

// Opens a saved file with the desktop's program for it; when that fails, says so over
// `context` with the file's folder. Returns whether it opened.
bool openFileOrSay(QWidget* context, const QString& path);
// Tests replace the desktop's opener (which answers whether it opened the file).
void setFileOpenerForTesting(std::function<bool(const QString& path)> opener);

}  // namespace corvelle::app
