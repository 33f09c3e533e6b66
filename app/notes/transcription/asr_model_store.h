#pragma once

// The downloaded speech models, under "asr_models" in the app documents folder: one folder per
// model as unpacked from its archive, less the full-precision ".onnx" files that have an 8-bit
// twin. A model counts as downloaded exactly when its folder holds an encoder, a decoder and a
// tokens file; nothing else records downloads.
//
// While a model downloads, its archive "<id>.tar.bz2" (first as the transfer's ".part") lies in
// the store folder; it is unpacked on a short-lived worker into a staging folder beside the
// models and moved into place only when every entry came out, so a failed unpack leaves no half
// model. Every running download is listed in one process-wide registry, so `tidy` (run by any
// opening of the model sheet) never removes an archive that is still being fetched or unpacked.
// UI thread only, except `extract`.

#include "notes/transcription/asr_catalog.h"
#include "notes/transcription/sherpa_transcriber.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvelle::app {

class AsrModelStore {
 public:
  static constexpr const char* kFolderName = "asr_models";

  // `documentsDir`: the app documents folder (AppPaths::documentsDir()).
  explicit AsrModelStore(QString documentsDir);

  QString storeDir() const { return _storeDir; }
  QString dirFor(const AsrModel& model) const;
  QString archivePathFor(const AsrModel& model) const;

  // The decoder, encoder and tokens files of the model's folder (8-bit forms preferred), or none.
  std::optional<AsrModelFiles> filesFor(const AsrModel& model) const;
  bool isDownloaded(const AsrModel& model) const { return filesFor(model).has_value(); }
  // The ids of the downloaded catalogue models, in catalogue order.
  QStringList downloadedIds() const;

  // Fetches, unpacks and prunes the model; true when it is downloaded afterwards. `progress`
  // gets received ÷ expected bytes (the server's length, else the catalogue size), 0..1.
  // A second download of a model that is already downloading answers false at once.
  QCoro::Task<bool> download(AsrModel model, std::function<void(double)> progress = {});

  // Deletes the model's folder with everything in it; false when a download of it is running
  // or something stays behind. A model that is not there counts as deleted.
  bool deleteModel(const AsrModel& model) const;

  // Removes archives and staging folders that no running download owns, then the full-precision
  // twins of every model; the bytes freed. An error stops it with the count so far.
  qint64 tidy() const;

  // Deletes the full-precision ".onnx" files of the model that have an ".int8" twin; errors ignored.
  void pruneFullPrecision(const AsrModel& model) const;

  // Unpacks a bzip2-compressed tar archive into `targetDir`, streaming: regular files only;
  // absolute names, names with a ".." step and link entries are skipped. False (with the
  // reason) when the archive cannot be read, a file cannot be written, or the files come to more
  // than a few times the archive's own size (a compression bomb would fill the disk). Any thread.
  static bool extract(const QString& archivePath, const QString& targetDir, QString* error = nullptr);

  // The archive paths of the downloads running now, in this process.
  static QStringList runningDownloads();

 private:
  QString _storeDir;
};

}  // namespace corvelle::app
