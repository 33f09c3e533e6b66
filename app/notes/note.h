#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvelle::app {

// A failure of the note services. what() is the message; people see textForm().
class NoteError : public std::runtime_error {
 public:
  explicit NoteError(const QString& message) : std::runtime_error(message.toStdString()) {}
  QString message() const { return QString::fromUtf8(what()); }
  QString textForm() const { return QStringLiteral("Exception: ") + message(); }
};

// A stored note field holding a value of the wrong kind (a title that is a number, a segment
// list that is an object). The note cannot be read; other notes are not affected.
class NoteFormatError : public NoteError {
 public:
  using NoteError::NoteError;
};

// A date-time as notes store it. QDateTime holds milliseconds; the three digits beyond them
// travel alongside so a stored time is written back exactly as it was read.
struct NoteTime {
  QDateTime time;  // local, or UTC when the stored text carried a zone
  int micros = 0;  // 0..999, beyond the milliseconds of `time`

  static NoteTime epoch() { return {QDateTime::fromMSecsSinceEpoch(0, Qt::UTC), 0}; }
  static NoteTime local(const QDateTime& time) { return {time.toLocalTime(), 0}; }
  // "2026-09-01T10:22:33.123", three more digits when the micros are not zero, and "Z" for UTC.
  QString text() const;
  // An ISO-8601 date or date-time with or without a zone; none when unreadable. A time with a
  // zone becomes UTC, one without stays local.
  static std::optional<NoteTime> parse(const QString& text);
  qint64 microsSinceEpoch() const { return time.toMSecsSinceEpoch() * 1000 + micros; }
  bool operator==(const NoteTime& other) const {
    return microsSinceEpoch() == other.microsSinceEpoch() && isUtc() == other.isUtc();
  }
  bool isUtc() const { return time.timeSpec() == Qt::UTC; }
};

// A map that keeps its keys in insertion order, as the JSON object it is stored in does.
// Setting a present key replaces its value in place.
template <typename V>
class NoteOrderedMap {
 public:
  using Entry = std::pair<QString, V>;

  const V* find(const QString& key) const {
    for (const Entry& e : _entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  std::optional<V> value(const QString& key) const {
    const V* v = find(key);
    return v ? std::optional<V>(*v) : std::nullopt;
  }
  bool contains(const QString& key) const { return find(key) != nullptr; }
  void set(const QString& key, V value) {
    for (Entry& e : _entries)
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    _entries.emplace_back(key, std::move(value));
  }
  bool remove(const QString& key) {
    const auto it = std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == key; });
    if (it == _entries.end()) return false;
    _entries.erase(it);
    return true;
  }
  QList<QString> keys() const {
    QList<QString> out;
    for (const Entry& e : _entries) out << e.first;
    return out;
  }
  qsizetype size() const { return qsizetype(_entries.size()); }
  bool isEmpty() const { return _entries.empty(); }
  auto begin() const { return _entries.begin(); }
  auto end() const { return _entries.end(); }
  bool operator==(const NoteOrderedMap& other) const { return _entries == other._entries; }

 private:
  std::vector<Entry> _entries;
};

struct NoteSegment {
  qint64 startMs = 0;
  QString text;

  nlohmann::ordered_json toJson() const;
  // Throws NoteFormatError when a field holds a value of the wrong kind.
  static NoteSegment fromJson(const nlohmann::ordered_json& json);
  bool operator==(const NoteSegment& other) const = default;
};

struct NoteQa {
  QString question;
  QString answer;  // Markdown
  NoteTime createdAt = NoteTime::epoch();

  nlohmann::ordered_json toJson() const;
  static NoteQa fromJson(const nlohmann::ordered_json& json);
  // Removing an answer from a note drops every entry equal to it.
  bool operator==(const NoteQa& other) const = default;
};

enum class TitleSource { Auto, Ai, User };
QString titleSourceName(TitleSource source);
// "ai" and "user" name their values; anything else is Auto.
TitleSource titleSourceNamed(const QString& name);

using NoteActions = NoteOrderedMap<QString>;
using NoteTranslations = NoteOrderedMap<QList<NoteSegment>>;

// An action result key: "summary" or "summary@es".
QString formatActionKey(const QString& kind, const std::optional<QString>& language);
struct ActionKey {
  QString kind;
  std::optional<QString> language;
};
// Split at the first "@" only when it stands after the first character; an empty language
// counts as none.
ActionKey readActionKey(const QString& key);

// The fields copyWith replaces; absent ones are kept. The audio path is never replaced, only
// cleared; the output language can be replaced but not cleared.
struct NoteChanges {
  std::optional<QString> title;
  std::optional<TitleSource> titleSource;
  std::optional<QList<NoteSegment>> segments;
  std::optional<QString> engineId;
  std::optional<NoteActions> actions;
  std::optional<QString> category;
  bool clearCategory = false;
  std::optional<QList<NoteQa>> qa;
  std::optional<NoteTranslations> translations;
  std::optional<QString> outputLanguage;
  bool clearAudioPath = false;
};

// One voice note: the recording and what was derived from it. Changed only through copyWith
// and stored whole by NoteStore.
struct Note {
  QString id;  // "note_" and the milliseconds since 1970 at the start of the recording
  QString title = QStringLiteral("Untitled");
  NoteTime createdAt = NoteTime::epoch();
  qint64 durationMs = 0;
  std::optional<QString> audioPath;
  QList<NoteSegment> segments;
  QString engineId = QStringLiteral("unknown");
  NoteActions actions;
  std::optional<QString> category;
  TitleSource titleSource = TitleSource::Auto;
  QList<NoteQa> qa;  // newest first
  NoteTranslations translations;
  std::optional<QString> outputLanguage;

  nlohmann::ordered_json toJson() const;
  // Throws NoteFormatError for a missing or non-text id and for fields of the wrong kind.
  static Note fromJson(const nlohmann::ordered_json& json);

  Note copyWith(const NoteChanges& changes) const;

  // The segment texts joined with one blank, trimmed.
  QString transcript() const;
  // The result for kind in that language, else the plain kind's; blank values count as none.
  std::optional<QString> actionFor(const QString& kind, const std::optional<QString>& language) const;
  // The result in the note's output language, else the first non-blank one of that kind.
  std::optional<QString> bestActionFor(const QString& kind) const;
  // Kind to text of the results in exactly that language (none: the plain keys), in map order.
  NoteActions actionsInLanguage(const std::optional<QString>& language) const;
  // The distinct languages of the action keys in map order; plain keys give one none entry.
  QList<std::optional<QString>> actionLanguages() const;

  bool operator==(const Note& other) const = default;
};

}  // namespace corvelle::app
