/*
 * Holds the fixed list of speech models and turns its entries into what the interface and the
 * downloader need. Labels and descriptions are looked up by model id in the current language, and
 * the archive address joins the host from the preferences with a fixed release path. The list is
 * built once on first use and not changed afterwards.
 */
#include "notes/transcription/asr_catalog.h"

#include "l10n/localization.h"
#include "platform/preferences.h"

#include <cmath>

namespace corvelle::app {

namespace {

constexpr const char* kReleasePath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/";

}  // namespace

QString AsrModel::label() const {
  const AppLocalizations& l = AppLocalizations::current();
  if (id == QLatin1String("whisper-base")) return l.notesModelWhisperBaseLabel();
  if (id == QLatin1String("whisper-base-en")) return l.notesModelWhisperBaseEnLabel();
  if (id == QLatin1String("whisper-tiny-en")) return l.notesModelWhisperTinyEnLabel();
  // An id without a label of its own is shown as it is. A new model needs a branch here and in
  // description().
  return id;
}

QString AsrModel::description() const {
  const AppLocalizations& l = AppLocalizations::current();
  if (id == QLatin1String("whisper-base")) return l.notesModelWhisperBaseDescription();
  if (id == QLatin1String("whisper-base-en")) return l.notesModelWhisperBaseEnDescription();
  if (id == QLatin1String("whisper-tiny-en")) return l.notesModelWhisperTinyEnDescription();
  return QString();
}

QUrl AsrModel::archiveUrl() const {
  QString host = AsrCatalog::archiveHost();
  while (host.endsWith(QLatin1Char('/'))) host.chop(1);
  return QUrl(host + QLatin1String(kReleasePath) + archiveFile);
}

QString AsrCatalog::defaultArchiveHost() { return QStringLiteral("https://github.com"); }

QString AsrCatalog::archiveHost() {
  const QString stored = platform::Preferences::instance().getString(QLatin1String(kArchiveHostKey), QString());
  // A blank preference counts as unset.
  return stored.trimmed().isEmpty() ? defaultArchiveHost() : stored.trimmed();
}

const QList<AsrModel>& AsrCatalog::all() {
  static const QList<AsrModel> models{
      {QStringLiteral("whisper-base"), 206879621, 4.3, QStringLiteral("sherpa-onnx-whisper-base.tar.bz2"),
       QStringLiteral("sherpa-onnx-whisper-base"), true},
      {QStringLiteral("whisper-base-en"), 208576005, 4.3, QStringLiteral("sherpa-onnx-whisper-base.en.tar.bz2"),
       QStringLiteral("sherpa-onnx-whisper-base.en"), false},
      {QStringLiteral("whisper-tiny-en"), 118071777, 5.6, QStringLiteral("sherpa-onnx-whisper-tiny.en.tar.bz2"),
       QStringLiteral("sherpa-onnx-whisper-tiny.en"), false},
  };
  return models;
}

std::optional<AsrModel> AsrCatalog::byId(const QString& id) {
  for (const AsrModel& m : all()) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

QString AsrCatalog::sizeText(qint64 bytes) {
  constexpr qint64 kMiB = 1048576;
  constexpr qint64 kGiB = 1073741824;
  const AppLocalizations& l = AppLocalizations::current();
  // The whisper-base archive, 206879621 bytes, is 197.3 MiB and shows as 197.
  if (bytes < kGiB) return l.notesModelSizeMb(QString::number(std::llround(double(bytes) / double(kMiB))));
  return l.notesModelSizeGb(QString::number(double(bytes) / double(kGiB), 'f', 2));
}

QString AsrCatalog::subtitle(const AsrModel& model) {
  return AppLocalizations::current().notesModelSubtitle(
      sizeText(model.sizeBytes), QString::number(model.wordErrorRate, 'f', 1), model.description());
}

}  // namespace corvelle::app
