#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// One playable track. Immutable once built: `trackFromTags` and the library make them.
struct RadioTrack {
  QString id;        // "local:" and 16 lower-case hex digits, from the path
  QString sourceId;  // always "local"
  QString uri;       // the absolute file path
  QString title;
  QString artist;
  QString album;
  qint64 durationUs = 1;  // at least 1 µs
  QStringList genres;     // trimmed, empty ones dropped, order kept
  std::optional<int> year;

  // The artist, " — " and the title.
  QString toString() const;
  bool operator==(const RadioTrack&) const = default;
};

// What the tag reader gives for one file.
struct RawTags {
  std::optional<QString> title;
  std::optional<QString> artist;
  std::optional<QString> album;
  std::optional<qint64> durationUs;
  QStringList genres;
  std::optional<int> year;
};

enum class AudioLibraryPermission { granted, denied, permanentlyDenied };

// "AudioLibraryPermission." and the value's name.
QString toString(AudioLibraryPermission permission);

}  // namespace corvelle::app
