/*
 * Takes one voice note through its states and writes it twice under the same id: a bare entry once
 * the recorder runs, then the full note at stop. The start time and id are set in start(), kept
 * while recording and cleared by a successful stop() or by cancel(). Each step ends in setState(),
 * which tells listeners. The static helpers at the end build titles and clock text from their
 * arguments alone.
 */
#include "notes/capture/capture_controller.h"

#include <QDebug>
#include <QRegularExpression>

#include <algorithm>

namespace corvelle::app {

CaptureController::CaptureController(NoteRecorder* recorder, QString engineId, NoteStore store, QObject* parent)
    : QObject(parent), _recorder(recorder), _engineId(std::move(engineId)), _store(std::move(store)), _clock([] {
        // Local wall time until setClock() replaces it. Note ids, automatic titles and durations
        // all derive from this one source.
        return QDateTime::currentDateTime();
      }) {}

void CaptureController::setState(CaptureState state) {
  // Stored before the signal, so a directly connected listener that calls state() sees the new
  // value.
  _state = state;
  Q_EMIT changed();
}

void CaptureController::start() {
  // Without a recorder the call does nothing and sends no signal.
  if (_state == CaptureState::Recording || !_recorder) return;
  // Checked before anything is cleared, so a refusal leaves the segments of the previous recording
  // in place.
  if (!_recorder->hasPermission()) {
    setState(CaptureState::Denied);
    return;
  }
  _segments.clear();
  const QDateTime now = _clock();
  // Epoch milliseconds do not depend on the time zone: 1700000000000 gives "note_1700000000000".
  const QString id = QStringLiteral("note_") + QString::number(now.toMSecsSinceEpoch());
  const QString path = _store.prepareAudioFile(id);
  // Runs before the id and start time are stored. If it throws, both keep their old values and the
  // state does not become Recording.
  _recorder->start(path);
  _noteId = id;
  _startTime = now;
  // The note exists from the first sample: after a crash the next start finds its sidecar
  // beside the unfinished recording and completes both (NoteStore::recoverRecordings).
  Note started;
  started.id = id;
  started.title = titleFrom(QString(), now);
  started.createdAt = NoteTime::local(now);
  started.audioPath = path;
  started.engineId = QStringLiteral("none");
  started.titleSource = TitleSource::Auto;
  try {
    // A failure here is only logged, so the recording goes on; stop() writes the whole note again
    // under the same id.
    _store.write(started);
  } catch (const std::exception& e) {
    qWarning().noquote() << "[notes] the recording's note could not be written at start:" << e.what();
  }
  setState(CaptureState::Recording);
}

std::optional<Note> CaptureController::stop() {
  if (_state != CaptureState::Recording) return std::nullopt;
  // Set before anything else, so a second stop (leaving the app while the person presses
  // Stop) finds nothing to do.
  setState(CaptureState::Stopping);
  // Empty when the recorder has been destroyed in the meantime; the note is then still written,
  // without an audio path.
  const std::optional<QString> audio = _recorder ? _recorder->stop() : std::nullopt;

  Note note;
  note.id = _noteId.value_or(QString());
  // The start time is certain to be set here, because start() stores it before it enters
  // Recording.
  note.title = titleFrom(liveText(), *_startTime);
  note.createdAt = NoteTime::local(*_startTime);
  // Has to be read before the start time is reset below, since elapsedMs() gives 0 without one.
  note.durationMs = elapsedMs();
  note.audioPath = audio;
  note.segments = _segments;
  note.engineId = _segments.isEmpty() ? QStringLiteral("none") : QStringLiteral("platform_stt");
  note.titleSource = TitleSource::Auto;
  const Note written = _store.write(note);

  // Cleared before Saved is announced, so a listener finds no noteId() by then; the returned note
  // carries the id.
  _startTime.reset();
  _noteId.reset();
  setState(CaptureState::Saved);
  return written;
}

void CaptureController::cancel() {
  if (_recorder) _recorder->cancel();
  // Discarded: the note written at start goes with its recording.
  if (_noteId && _state == CaptureState::Recording) {
    try {
      // A failed removal is logged and the reset below still runs, so the controller gets back to
      // Idle.
      _store.deleteNote(*_noteId);
    } catch (const std::exception& e) {
      qWarning().noquote() << "[notes] the discarded recording's note could not be removed:" << e.what();
    }
  }
  _segments.clear();
  _startTime.reset();
  _noteId.reset();
  setState(CaptureState::Idle);
}

void CaptureController::onBackgrounded() {
  if (_state != CaptureState::Recording) return;
  try {
    // The returned note is dropped because it is already stored. An exception ends here as a log
    // entry.
    stop();
  } catch (const std::exception& e) {
    qWarning().noquote() << "saving the recording failed:" << e.what();
  }
}

void CaptureController::dispose() { disconnect(this, &CaptureController::changed, nullptr, nullptr); }

qint64 CaptureController::elapsedMs() const {
  if (!_startTime) return 0;
  return _startTime->msecsTo(_clock());
}

QString CaptureController::liveText() const {
  QStringList texts;
  for (const NoteSegment& s : _segments) texts << s.text;
  return texts.join(QLatin1Char(' ')).trimmed();
}

QString CaptureController::titleFrom(const QString& text, const QDateTime& start) {
  // Built once and reused. The Unicode option lets \s match spaces beyond ASCII, such as the
  // no-break space.
  static const QRegularExpression space(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  const QStringList words = text.split(space, Qt::SkipEmptyParts);
  if (words.isEmpty()) return QStringLiteral("Recording ") + start.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm"));
  const QString joined = words.mid(0, 6).join(QLatin1Char(' '));
  if (joined.size() <= 60) return joined;
  // Never keep half of a surrogate pair: an emoji at the cut goes whole.
  qsizetype cut = 57;
  // The text has at least 61 UTF-16 units here, so index 56 exists. A normal cut gives 57 + 3 = 60
  // units, one moved off a surrogate pair 56 + 3 = 59.
  if (joined.at(cut - 1).isHighSurrogate()) --cut;
  return joined.left(cut) + QStringLiteral("...");
}

QString CaptureController::clockText(qint64 elapsedMs) {
  // A clock set back during a recording can make the elapsed time negative, which shows as 00:00.
  // As an example, 3725000 ms is 3725 s and gives "62:05".
  const qint64 seconds = std::max<qint64>(0, elapsedMs / 1000);
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace corvelle::app
