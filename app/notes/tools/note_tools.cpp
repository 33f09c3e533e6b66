/*
 * Answers three tool calls over the voice notes: a search, a list and the text of one note.
 * handler() maps a tool name to its coroutine, which checks its arguments through the small
 * helpers, loads the note list from the store, and builds a JSON object that it returns as text.
 * The helpers turn argument and store errors into AgentToolError, while an empty outcome stays a
 * normal answer that can carry a hint or ids to retry with. The only state shared between calls is
 * a few constant lists.
 */
#include "notes/tools/note_tools.h"

#include "notes/note_index.h"
#include "notes/note_store.h"
#include "platform/detach.h"
#include "tools/builtin/tool_args.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

using Json = nlohmann::ordered_json;

std::string ntU8(const QString& s) { return s.toStdString(); }
// dump() without an indent gives one compact line, and ordered_json keeps the keys in the order
// they were added.
QString ntText(const Json& j) { return QString::fromStdString(j.dump()); }

QString ntArgumentError(const QString& message) { return QStringLiteral("Invalid argument(s): ") + message; }

// An absent argument gives nullopt; a ToolError from the reader is rethrown as AgentToolError with
// the same text.
std::optional<QString> ntString(const ToolArgs& args, const char* key) {
  try {
    return tool_args::optionalString(args, key);
  } catch (const ToolError& e) {
    throw AgentToolError(e.textForm());
  }
}

// Out-of-range numbers are clamped, not refused: with top_k limited to 1..5, a 9 becomes 5. The
// clamp works on 64 bits before the cast, so a huge value cannot wrap around in int.
int ntInt(const ToolArgs& args, const char* key, int fallback, int low, int high) {
  std::optional<qint64> value;
  try {
    value = tool_args::optionalInt(args, key);
  } catch (const ToolError& e) {
    throw AgentToolError(e.textForm());
  }
  return int(std::clamp<qint64>(value.value_or(fallback), low, high));
}

// The trimmed text, or the argument error "<key> is required" when it is blank or absent.
QString ntRequired(const ToolArgs& args, const char* key) {
  const QString text = ntString(args, key).value_or(QString()).trimmed();
  if (text.isEmpty()) throw AgentToolError(ntArgumentError(QLatin1String(key) + QStringLiteral(" is required")));
  return text;
}

// A named category, when one was given.
std::optional<QString> ntCategory(const ToolArgs& args) {
  const auto category = ntString(args, "category");
  // A blank category counts as none, so it does not filter everything out.
  if (!category || category->trimmed().isEmpty()) return std::nullopt;
  return category;
}

// "since" is read relative to the moment of the call. A value that cannot be parsed becomes a tool
// error.
std::optional<NoteTime> ntWindow(const ToolArgs& args) {
  const auto since = ntString(args, "since");
  try {
    return parseSince(since, QDateTime::currentDateTime());
  } catch (const NoteError& e) {
    throw AgentToolError(e.message());
  }
}

QList<Note> ntNotes() {
  try {
    return NoteStore::documents().list();
  } catch (const NoteError& e) {
    throw AgentToolError(e.textForm());
  }
}

// The day is taken in the local time zone, so a note made near midnight can show a different date
// than its UTC time.
QString ntDate(const Note& note) {
  return note.createdAt.time.toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd"));
}

// Notes made before the window, explained so the model can retry without it.
void ntExplainWindow(Json& out, const QList<Note>& notes, const std::optional<NoteTime>& since) {
  if (!since) return;
  const qint64 start = since->microsSinceEpoch();
  // The count runs over the whole list it is given, whatever the category. A note made exactly at
  // the start of the window is inside it and is not counted.
  const auto older = std::count_if(notes.begin(), notes.end(),
                                   [start](const Note& note) { return note.createdAt.microsSinceEpoch() < start; });
  if (older < 1) return;
  out["outside_window"] = qint64(older);
  // The wording follows the count: "1 note is older" but "3 notes are older".
  out["hint"] = ntU8(QString::number(older) + QStringLiteral(" note") +
                     (older == 1 ? QStringLiteral(" is") : QStringLiteral("s are")) +
                     QStringLiteral(" older than this window. Retry without \"since\" unless the user asked for a "
                                    "time range."));
}

// "4:05" for 245 seconds.
QString ntClock(qint64 startMs) {
  // Rounds to the nearest second before splitting, so 59600 ms gives "1:00" and not "0:60".
  // Minutes do not roll over into hours: 3725000 ms gives "62:05".
  const qint64 seconds = qint64(std::llround(double(startMs) / 1000.0));
  return QString::number(seconds / 60) + QLatin1Char(':') + QString::number(seconds % 60).rightJustified(2, u'0');
}

// The transcript has its own accessor; the other parts are looked up as actions. Blank text
// becomes nullopt, so callers need only one test for a missing part.
std::optional<QString> ntPartText(const Note& note, const QString& part) {
  const QString text =
      (part == u"transcript" ? note.transcript() : note.bestActionFor(part).value_or(QString())).trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// The note a free-text id most likely means: the most query words in its title, results and
// transcript; the earlier note on a tie; none without a shared word.
std::optional<Note> ntNearMatch(const QList<Note>& notes, const QString& query) {
  const QSet<QString> wanted = NoteTools::terms(query);
  int best = 0;
  std::optional<Note> found;
  for (const Note& note : notes) {
    QStringList actions;
    for (const auto& [key, value] : note.actions) actions << value;
    // The spaces keep the last word of one field from merging with the first word of the next.
    const QSet<QString> have = NoteTools::terms(note.title + QLatin1Char(' ') + actions.join(QLatin1Char(' ')) +
                                                QLatin1Char(' ') + note.transcript());
    int overlap = 0;
    for (const QString& term : wanted) overlap += have.contains(term) ? 1 : 0;
    // The strict comparison keeps the first of several equal notes, and starting from 0 demands at
    // least one shared word. The id "note-budget-meetings" gives the terms budget and meeting, so
    // a note titled "Budget meeting" scores 2.
    if (overlap > best) {
      best = overlap;
      found = note;
    }
  }
  return found;
}

}  // namespace

// This order is also the order in the error for an unknown part and in the "available" list of
// get().
const QStringList& NoteTools::parts() {
  static const QStringList names{"summary", "action_items", "key_points", "transcript"};
  return names;
}

QSet<QString> NoteTools::terms(const QString& text) {
  // The text is lowered before it is split, so the pattern needs no upper-case letters.
  static const QRegularExpression split(QStringLiteral("[^a-z0-9]+"));
  static const QSet<QString> stop{"note", "recording", "memo", "audio", "voice", "transcript", "summary", "entry",
                                  "item", "file",      "the",  "this",  "that",  "last",       "latest"};
  QSet<QString> out;
  for (QString word : text.toLower().split(split, Qt::SkipEmptyParts)) {
    if (word.size() < 3) continue;
    if (word.endsWith(QLatin1String("es")))
      word.chop(2);
    else if (word.endsWith(QLatin1Char('s')))
      word.chop(1);
    // The stop list is checked after the ending is dropped, so "recordings" is left out through
    // "recording".
    if (!stop.contains(word)) out.insert(word);
  }
  return out;
}

// The arguments are taken by value because the coroutine still needs its own data after it
// suspends. They are checked before the store is read, so a bad one fails early.
QCoro::Task<QString> NoteTools::search(ToolArgs args) {
  const QString query = ntRequired(args, "query");
  const std::optional<NoteTime> since = ntWindow(args);
  const int topK = ntInt(args, "top_k", 3, 1, 5);
  const std::optional<QString> category = ntCategory(args);
  const QList<Note> notes = ntNotes();

  QList<NoteHit> hits;
  {
    auto searching = searchNotes(category, notes, query, since, topK);
    hits = co_await std::move(searching);
  }
  bool categoryIgnored = false;
  // A category that yields nothing is dropped for a second try over all notes. The flag is set
  // only if that try finds something, so the answer never blames the category for an empty result.
  if (hits.isEmpty() && category) {
    auto searching = searchNotes(std::nullopt, notes, query, since, topK);
    hits = co_await std::move(searching);
    categoryIgnored = !hits.isEmpty();
  }

  QSet<QString> embedding;
  Json results = Json::array();
  for (const NoteHit& hit : hits) {
    // Several hits can come from one note, so the ids seen are kept and the embedding work starts
    // once per note. It is detached, not awaited, so the answer does not wait for it.
    if (!embedding.contains(hit.note.id)) {
      embedding.insert(hit.note.id);
      platform::detach(ensureNoteEmbeddings(hit.note), "note embeddings");
    }
    const QString kind = hit.kind();
    Json entry{{"note_id", ntU8(hit.note.id)},
               {"title", ntU8(hit.note.title)},
               {"date", ntU8(ntDate(hit.note))},
               {"kind", ntU8(kind)},
               {"score", hit.score},
               {"content", ntU8(tool_args::capped(hit.chunk.content, kSearchContentCap))}};
    // Only transcript hits carry a time, the position of the passage in the recording.
    if (kind == u"transcript") entry["at"] = ntU8(ntClock(hit.startMs()));
    results.push_back(std::move(entry));
  }
  Json out{{"query", ntU8(query)}, {"results", std::move(results)}};
  if (categoryIgnored) out["category_ignored"] = ntU8(*category);
  if (out["results"].empty()) ntExplainWindow(out, notes, since);
  co_return ntText(out);
}

// Works like search() without a query: filter by window and category, retry without the category
// when nothing is left, then sort and cut.
QCoro::Task<QString> NoteTools::list(ToolArgs args) {
  const std::optional<NoteTime> since = ntWindow(args);
  const int limit = ntInt(args, "limit", 10, 1, 50);
  const std::optional<QString> category = ntCategory(args);
  const QList<Note> notes = ntNotes();

  QList<Note> kept = filterNotes(notes, since, category);
  bool categoryIgnored = false;
  if (kept.isEmpty() && category) {
    kept = filterNotes(notes, since);
    categoryIgnored = !kept.isEmpty();
  }
  // Newest first; notes with equal times keep their order from the store. The sort must come
  // before the cut below, or the cut could drop the newest notes.
  std::stable_sort(kept.begin(), kept.end(), [](const Note& a, const Note& b) {
    return a.createdAt.microsSinceEpoch() > b.createdAt.microsSinceEpoch();
  });
  if (kept.size() > limit) kept.resize(limit);

  Json entries = Json::array();
  for (const Note& note : kept) {
    const QString summary = note.bestActionFor(QStringLiteral("summary")).value_or(QString()).trimmed();
    // Dividing by 6000 counts tenths of a minute, so the rounding leaves one decimal: 254000 ms
    // gives 42.33, then 42, then 4.2. The category key is present even without a category, as
    // null.
    Json entry{{"note_id", ntU8(note.id)},
               {"title", ntU8(note.title)},
               {"date", ntU8(ntDate(note))},
               {"duration_min", std::round(double(note.durationMs) / 6000.0) / 10.0},
               {"category", note.category ? Json(ntU8(*note.category)) : Json(nullptr)},
               {"has_summary", !summary.isEmpty()}};
    if (!summary.isEmpty()) entry["summary"] = ntU8(tool_args::capped(summary, kSummaryCap));
    entries.push_back(std::move(entry));
  }
  Json out{{"notes", std::move(entries)}};
  if (categoryIgnored) out["category_ignored"] = ntU8(*category);
  if (out["notes"].empty()) ntExplainWindow(out, notes, since);
  co_return ntText(out);
}

QCoro::Task<QString> NoteTools::get(ToolArgs args) {
  const QString id = ntRequired(args, "note_id");
  const QString part = ntString(args, "part").value_or(QString()).trimmed();
  const QString wanted = part.isEmpty() ? QStringLiteral("summary") : part;
  // The part is checked before the store is read, and the error lists the accepted names so the
  // caller can correct itself.
  if (!parts().contains(wanted))
    throw AgentToolError(QStringLiteral("Invalid argument (part): must be one of ") +
                         parts().join(QStringLiteral(", ")) + QStringLiteral(": \"") + wanted + QLatin1Char('"'));
  const QList<Note> notes = ntNotes();

  std::optional<Note> note;
  // An exact id wins; the word match is tried only when no id is equal.
  for (const Note& candidate : notes)
    if (candidate.id == id) {
      note = candidate;
      break;
    }
  // Must be taken before the next line fills in the note, since it records that the id itself
  // matched nothing.
  const bool bySearch = !note;
  if (!note) note = ntNearMatch(notes, id);

  if (!note) {
    Json valid = Json::array();
    // At most ten ids are listed, in store order; a longer store is marked as truncated below.
    for (qsizetype i = 0; i < notes.size() && i < 10; ++i)
      valid.push_back(Json{{"note_id", ntU8(notes[i].id)}, {"title", ntU8(notes[i].title)}});
    Json out{{"error", ntU8(QStringLiteral("No note with id \"") + id + QStringLiteral("\". Use one of valid_ids."))},
             {"valid_ids", std::move(valid)}};
    if (notes.size() > 10) out["valid_ids_truncated"] = true;
    co_return ntText(out);
  }

  Json out{{"note_id", ntU8(note->id)}, {"title", ntU8(note->title)}};
  const std::optional<QString> text = ntPartText(*note, wanted);
  // The note exists but the part is blank or missing, so the answer names the parts that do have
  // text.
  if (!text) {
    Json available = Json::array();
    for (const QString& name : parts())
      if (ntPartText(*note, name)) available.push_back(ntU8(name));
    out["error"] = ntU8(QStringLiteral("This note has no \"") + wanted + QStringLiteral("\"."));
    out["available"] = std::move(available);
  } else {
    const int cap = wanted == u"transcript" ? kTranscriptCap : kPartCap;
    out["date"] = ntU8(ntDate(*note));
    out["part"] = ntU8(wanted);
    out["content"] = ntU8(tool_args::capped(*text, cap));
    // Compares the full trimmed text with the cap, so a text of exactly the cap's length is not
    // marked as truncated.
    if (text->size() > cap) {
      out["truncated"] = true;
      out["hint"] = "Use notes_search to find specific passages in this note.";
    }
  }
  // Tells the caller that the note was guessed, and which id it had asked for.
  if (bySearch) {
    out["matched_by"] = "search";
    out["requested_id"] = ntU8(id);
  }
  co_return ntText(out);
}

const QStringList& NoteTools::toolNames() {
  static const QStringList names{"notes_search", "notes_list", "note_get"};
  return names;
}

// The names here must stay in step with toolNames(); a name listed there without a branch here
// gets an empty function.
ToolFunction NoteTools::handler(const QString& toolName) {
  if (toolName == u"notes_search") return &NoteTools::search;
  if (toolName == u"notes_list") return &NoteTools::list;
  if (toolName == u"note_get") return &NoteTools::get;
  return {};
}

}  // namespace corvelle::app
