#pragma once

// The three Whisper speech models the app offers for transcribing notes, in the order that is
// also the fallback order of the engine choice. Their archives are fetched from a release
// host that is a preference, so a test can serve them from 127.0.0.1.

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace corvelle::app {

struct AsrModel {
  QString id;  // also a note's engine id and the saved choice
  qint64 sizeBytes = 0;
  double wordErrorRate = 0;  // percent
  QString archiveFile;       // "<folderName>.tar.bz2" as published
  QString folderName;        // the archive's top folder; the model's folder in the store
  bool recommended = false;

  QString label() const;        // in the interface's language
  QString description() const;  // one sentence under the label
  // The release host (preference) followed by the published path of the archive.
  QUrl archiveUrl() const;
};

class AsrCatalog {
 public:
  // Preferences key of the host that serves the archives, e.g. "https://host.example".
  static constexpr const char* kArchiveHostKey = "notes_asr_archive_host";
  static QString defaultArchiveHost();
  static QString archiveHost();

  static const QList<AsrModel>& all();
  static std::optional<AsrModel> byId(const QString& id);

  // A download size as the person reads it: whole MB (MiB) below 1 GiB, else GB with two decimals.
  static QString sizeText(qint64 bytes);
  // "<size> · <rate>% word error rate", a line break and the description.
  static QString subtitle(const AsrModel& model);
};

}  // namespace corvelle::app
