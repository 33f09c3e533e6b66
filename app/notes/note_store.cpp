#include "notes/note_store.h"

#include "knowledge/rag_embedding_manager.h"
#include "l10n/gen/app_localizations.h"
#include "notes/capture/capture_controller.h"
#include "notes/capture/wav_writer.h"
#include "notes/note_index.h"
#include "notes/note_languages.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;

// White space as the app's patterns know it (ECMAScript \s).
bool isPatternSpace(char16_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isSlugKept(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'); }

// Minutes with one decimal; a value exactly halfway rounds up, as the stored texts always had.
QString minutesText(qint64 durationMs) {
  const double minutes = double(durationMs) / 60000.0;
  const double tenths = minutes * 10.0;
  if (tenths - std::floor(tenths) == 0.5) return QString::number((std::floor(tenths) + 1.0) / 10.0, 'f', 1);
  return QString::number(minutes, 'f', 1);
}

}  // namespace

NoteStore::NoteStore(QString baseDir) : _base(std::move(baseDir)) {}

NoteStore NoteStore::documents() { return NoteStore(platform::AppPaths::documentsDir()); }

QString NoteStore::slug(const QString& text) {
  const QString lower = text.toLower();
  QString out;
  out.reserve(lower.size());
  bool pendingDash = false;  // a run of blanks, underscores or "-" since the last kept character
  for (const QChar ch : lower) {
    const char16_t c = ch.unicode();
    if (isSlugKept(c)) {
      if (pendingDash && !out.isEmpty()) out += QLatin1Char('-');
      pendingDash = false;
      out += ch;
    } else if (c == u'_' || c == u'-' || isPatternSpace(c)) {
      pendingDash = true;
    }
  }
  // A run at either end would become one "-", which the slug drops.
  if (out.isEmpty()) return QStringLiteral("untitled");
  return out;
}

QString NoteStore::notesDir() const { return QDir(_base).filePath(QStringLiteral("notes")); }

QString NoteStore::sidecarPath(const QString& id) const {
  return QDir(notesDir()).filePath(slug(id) + QStringLiteral(".json"));
}

QString NoteStore::markdownPath(const QString& id) const {
  return QDir(notesDir()).filePath(slug(id) + QStringLiteral(".md"));
}

QString NoteStore::audioFileFor(const QString& id) const {
  return QDir(notesDir()).filePath(QStringLiteral("audio/") + slug(id) + QStringLiteral(".wav"));
}

QString NoteStore::prepareAudioFile(const QString& id) const {
  const QString path = audioFileFor(id);
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    throw NoteError(AppLocalizations::current().polishNoteAudioFolderNotCreated(path));
  return path;
}

QByteArray NoteStore::encodeSidecar(const Note& note) {
  return QByteArray::fromStdString(note.toJson().dump(2, ' ', false, json::error_handler_t::replace));
}

QString NoteStore::renderMarkdown(const Note& note) {
  QString out;
  const auto line = [&out](const QString& text) {
    out += text;
    out += QLatin1Char('\n');
  };
  line(QStringLiteral("# ") + note.title);
  line(QString());
  line(QStringLiteral("*") + note.createdAt.text() + QStringLiteral(" · ") + minutesText(note.durationMs) +
       QStringLiteral(" min*"));
  line(QString());
  for (const auto& [key, text] : note.actions) {
    const ActionKey read = readActionKey(key);
    QString heading = QStringLiteral("## ") + read.kind;
    if (read.language) {
      const auto language = noteLanguageByCode(read.language);
      heading += QStringLiteral(" (") + (language ? language->englishName : *read.language) + QLatin1Char(')');
    }
    line(heading);
    line(QString());
    line(text);
    line(QString());
  }
  line(QStringLiteral("## Transcript"));
  line(QString());
  line(note.transcript());
  return out;
}

Note NoteStore::write(const Note& note) const {
  const auto& l = AppLocalizations::current();
  if (!QDir().mkpath(notesDir())) throw NoteError(l.polishNotesFolderNotCreated(notesDir()));
  QString error;
  // The sidecar is the truth: it goes first, so a failure after it leaves an old rendering only.
  if (!platform::writeFileAtomically(sidecarPath(note.id), encodeSidecar(note), &error))
    throw NoteError(l.polishNoteNotSaved(error));
  if (!platform::writeFileAtomically(markdownPath(note.id), renderMarkdown(note).toUtf8(), &error))
    throw NoteError(l.polishNoteMarkdownNotSaved(error));
  NoteIndex::invalidate(note.id);
  return note;
}

std::optional<Note> NoteStore::read(const QString& id) const {
  QFile file(sidecarPath(id));
  if (!file.exists()) return std::nullopt;
  if (!file.open(QIODevice::ReadOnly))
    throw NoteError(AppLocalizations::current().polishNoteNotRead(file.fileName(), file.errorString()));
  const QByteArray bytes = file.readAll();
  const json parsed = json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return Note::fromJson(parsed);
}

QList<Note> NoteStore::list() const {
  QList<Note> notes;
  const QDir dir(notesDir());
  if (!dir.exists()) return notes;
  const auto entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  QSet<QString> seen;
  for (const QFileInfo& entry : entries) {
    if (entry.isSymLink() || !entry.fileName().endsWith(QStringLiteral(".json"))) continue;
    const QString id = entry.fileName().chopped(5);
    // "Note_1.json" reads as "note-1.json": each sidecar counts once.
    if (seen.contains(slug(id))) continue;
    seen.insert(slug(id));
    try {
      auto note = read(id);
      if (!note) continue;
      // Deletes and saves reach the files named by the note's id: a sidecar that is not where
      // its id puts it (a copy, a planted file) would let them act on another note.
      if (slug(note->id) != slug(id)) {
        qWarning().noquote() << "[notes] skipping" << entry.fileName() << "which holds note" << note->id;
        continue;
      }
      notes << *note;
    } catch (const NoteError& e) {
      // One damaged sidecar must not hide the others.
      qWarning().noquote() << "[notes] skipping" << entry.fileName() << e.what();
    }
  }
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
    return a.createdAt.microsSinceEpoch() > b.createdAt.microsSinceEpoch();
  });
  return notes;
}

QList<Note> NoteStore::recoverRecordings() const {
  QList<Note> recovered;
  const QDir audio(QDir(notesDir()).filePath(QStringLiteral("audio")));
  if (!audio.exists()) return recovered;
  static const QRegularExpression partName(QStringLiteral("^(.+)\\.wav\\.[A-Za-z0-9]+\\.part$"));
  const auto entries = audio.entryInfoList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
  for (const QFileInfo& entry : entries) {
    if (entry.isSymLink() || WavWriter::isWriting(entry.absoluteFilePath())) continue;
    const auto match = partName.match(entry.fileName());
    if (!match.hasMatch()) continue;
    const QString stem = match.captured(1);
    if (slug(stem) != stem) continue;
    // The note the recording belongs to: its sidecar is named by the same slug.
    std::optional<Note> note;
    try {
      note = read(stem);
    } catch (const std::exception& e) {
      qWarning().noquote() << "[notes] cannot read the note of" << entry.fileName() << "-" << e.what();
      continue;
    }
    const QString target = audio.filePath(stem + QStringLiteral(".wav"));
    if (entry.size() <= 44 || QFileInfo::exists(target)) {
      // Nothing recorded, or the finished file is there already: the part holds nothing to keep.
      if (!QFile::remove(entry.absoluteFilePath())) {
        qWarning().noquote() << "[notes] cannot remove" << entry.absoluteFilePath();
        continue;
      }
      // A note written when the recording began keeps no path to audio that never came.
      if (note && slug(note->id) == stem && note->audioPath && !QFileInfo::exists(*note->audioPath)) {
        try {
          write(note->copyWith({.clearAudioPath = true}));
        } catch (const std::exception& e) {
          qWarning().noquote() << "[notes] cannot write the recovered note" << note->id << "-" << e.what();
        }
      }
      continue;
    }
    WavFormat format;
    const auto bytes = WavWriter::recoverPart(entry.absoluteFilePath(), target, &format);
    if (!bytes) {
      qWarning().noquote() << "[notes] cannot recover the recording" << entry.absoluteFilePath();
      continue;
    }
    Note fixed;
    if (note && slug(note->id) == stem) {
      fixed = *note;
    } else {
      // A recording whose note was never written: made from its name ("note-<ms>").
      bool isTime = false;
      const qint64 ms = stem.startsWith(QStringLiteral("note-")) ? stem.mid(5).toLongLong(&isTime) : 0;
      const QDateTime started = isTime ? QDateTime::fromMSecsSinceEpoch(ms) : entry.lastModified();
      fixed.id = isTime ? QStringLiteral("note_") + QString::number(ms) : stem;
      fixed.title = CaptureController::titleFrom(QString(), started);
      fixed.createdAt = NoteTime::local(started);
      fixed.engineId = QStringLiteral("none");
      fixed.titleSource = TitleSource::Auto;
    }
    fixed.audioPath = target;
    fixed.durationMs = format.byteRate() > 0 ? qint64(*bytes) * 1000 / format.byteRate() : 0;
    try {
      recovered.append(write(fixed));
    } catch (const std::exception& e) {
      qWarning().noquote() << "[notes] cannot write the recovered note" << fixed.id << "-" << e.what();
    }
  }
  return recovered;
}

bool NoteStore::deleteNote(const QString& id) const {
  const QString sidecar = sidecarPath(id);
  const QString markdown = markdownPath(id);
  if (!QFileInfo::exists(sidecar) && !QFileInfo::exists(markdown)) return false;
  // The sidecar goes last: a failure on the way leaves the note listed, so the person can try
  // again instead of keeping a recording no screen reaches.
  for (const QString& path : {audioFileFor(id), markdown, sidecar})
    if (QFileInfo::exists(path) && !QFile::remove(path))
      throw NoteError(AppLocalizations::current().polishNoteNotDeleted(path));
  NoteIndex::invalidate(id);
  NoteIndex::deleteVectors(id);
  return true;
}

bool NoteStore::deleteAudio(const QString& id) const {
  const auto note = read(id);
  if (!note) return false;
  const QString audio = audioFileFor(id);
  if (QFileInfo::exists(audio) && !QFile::remove(audio))
    throw NoteError(AppLocalizations::current().polishNoteNotDeleted(audio));
  write(note->copyWith({.clearAudioPath = true}));
  return true;
}

}  // namespace corvelle::app
