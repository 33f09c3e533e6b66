#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::test {

// The tags a test file gets; an empty text leaves the tag out.
struct MusicTags {
  QString title;
  QString artist;
  QString album;
  QStringList genres;  // each its own value
  int year = 0;        // 0 leaves it out
};

// Writes a FLAC file of `seconds` of a quiet tone (44.1 kHz mono 16-bit) with sox, then its
// tags with TagLib; the folders on the way are made. The reason in `error` when sox is missing
// or either step fails.
bool writeFlac(const QString& path, double seconds, const MusicTags& tags, QString* error = nullptr);
// Writes only the tags into an existing file TagLib can read.
bool writeTags(const QString& path, const MusicTags& tags, QString* error = nullptr);

}  // namespace corvelle::test
