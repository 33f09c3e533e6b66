#include "music_files.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

namespace corvelle::test {

namespace {

TagLib::String toTagLib(const QString& s) { return TagLib::String(s.toStdString(), TagLib::String::UTF8); }

void fail(QString* error, const QString& why) {
  if (error) *error = why;
}

}  // namespace

bool writeTags(const QString& path, const MusicTags& tags, QString* error) {
  const QByteArray encoded = path.toLocal8Bit();
  TagLib::FileRef file(encoded.constData());
  if (file.isNull()) {
    fail(error, QStringLiteral("TagLib cannot open ") + path);
    return false;
  }
  TagLib::PropertyMap properties;
  const auto put = [&](const char* key, const QString& value) {
    if (!value.isEmpty()) properties.insert(key, TagLib::StringList(toTagLib(value)));
  };
  put("TITLE", tags.title);
  put("ARTIST", tags.artist);
  put("ALBUM", tags.album);
  if (tags.year != 0) put("DATE", QString::number(tags.year));
  if (!tags.genres.isEmpty()) {
    TagLib::StringList genres;
    for (const QString& genre : tags.genres) genres.append(toTagLib(genre));
    properties.insert("GENRE", genres);
  }
  file.file()->setProperties(properties);
  if (!file.save()) {
    fail(error, QStringLiteral("TagLib cannot save ") + path);
    return false;
  }
  return true;
}

bool writeFlac(const QString& path, double seconds, const MusicTags& tags, QString* error) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QProcess sox;
  sox.start(
      QStringLiteral("sox"),
      {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"), QStringLiteral("-c"), QStringLiteral("1"),
       QStringLiteral("-b"), QStringLiteral("16"), path, QStringLiteral("synth"), QString::number(seconds),
       QStringLiteral("sine"), QStringLiteral("440"), QStringLiteral("vol"), QStringLiteral("0.1")});
  if (!sox.waitForStarted(10000)) {
    fail(error, QStringLiteral("sox could not be started (scripts/bootstrap installs it)"));
    return false;
  }
  if (!sox.waitForFinished(60000) || sox.exitStatus() != QProcess::NormalExit || sox.exitCode() != 0) {
    fail(error, QStringLiteral("sox failed: ") + QString::fromLocal8Bit(sox.readAllStandardError()));
    return false;
  }
  return writeTags(path, tags, error);
}

}  // namespace corvelle::test
