#pragma once

#include <QString>
#include <QStringList>

namespace corvelle::app {

// Partial files that interrupted downloads left in the models folder.
struct StalePartFiles {
  QStringList paths;
  qint64 bytes = 0;
};

// The ".part" files directly in the configured models folder (and any ".part.validator"
// left without its part), except those of downloads that are running now; `bytes` counts the
// validators beside the parts too. Nothing when the folder is missing or unreadable.
StalePartFiles findStalePartFiles();

// Deletes the stale partial files with their validators (a download that started meanwhile
// keeps its own); false when one of them could not be deleted.
bool removeStalePartFiles();

}  // namespace corvelle::app
