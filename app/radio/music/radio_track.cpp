/*
 * Gives a track and a permission value their text forms. The permission switch has no default
 * branch, so a value outside the three enumerators falls through to a null string.
 */
#include "radio/music/radio_track.h"

namespace corvelle::app {

QString RadioTrack::toString() const { return artist + QStringLiteral(" — ") + title; }

QString toString(AudioLibraryPermission permission) {
  switch (permission) {
    case AudioLibraryPermission::granted:
      return QStringLiteral("AudioLibraryPermission.granted");
    case AudioLibraryPermission::denied:
      return QStringLiteral("AudioLibraryPermission.denied");
    case AudioLibraryPermission::permanentlyDenied:
      return QStringLiteral("AudioLibraryPermission.permanentlyDenied");
  }
  return {};
}

}  // namespace corvelle::app
