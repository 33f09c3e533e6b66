#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace corvelle::app::tag_module {

// TagLib lives in a module of its own (libcorvelle_tags.so), opened on the first scan, so a
// start maps none of it. Its functions may be called on any thread, one file per call.

struct Tags {
  QString title;
  QString artist;
  QString album;
  qint64 durationUs = 0;  // 0 when the file reports no length
  QStringList genres;     // as the file holds them, one entry a value
  int year = 0;           // 0 when missing
};

struct Api {
  // False when the file cannot be read as audio with tags.
  bool (*read)(const QString& path, Tags* out);
};

using ApiFunction = const Api* (*)();
// The table's version is in the entry point's name (change both with any change above).
inline constexpr const char* kApiSymbol = "corvelle_tags_api_1";
inline constexpr const char* kFileName = "libcorvelle_tags.so";

// The module file in `folder`; null with the catalogue's reason in `error` otherwise.
const Api* loadIn(const QString& folder, QString* error = nullptr);
// The module beside the app's library, loaded once per process.
const Api* shared(QString* error = nullptr);

}  // namespace corvelle::app::tag_module
