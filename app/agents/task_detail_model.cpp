/*
 * Derives display data from agent steps and reply text. agentSourcesFromSteps passes over the
 * whole list and feeds one SourceList, taking addresses and knowledge bases from action steps, and
 * links and notes from successful observations. StepDigest works incrementally instead: add must
 * receive the steps in the order they happened, because an observation closes the action before
 * it. The remaining functions are independent text helpers that keep no results between calls.
 */
#include "agents/task_detail_model.h"

#include "l10n/localization.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>

namespace corvelle::app {

namespace {

const AppLocalizations& sourceTexts() { return AppLocalizations::current(); }

// A JSON argument as text: strings as they are, numbers and the rest as JSON.
QString argumentText(const ToolArgs& args, const char* key) {
  // A missing argument and a JSON null both give empty text, so callers that must tell them from
  // an empty string have to check first.
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  // Strings are taken out directly because dump would wrap them in quotes: "abc" gives abc, and
  // the number 5 gives 5.
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(it->dump());
}

// Collects sources without repeats, the first use fixing the position. Addresses and labels share
// one set of keys, which is why callers put "kb:" or "note:" before an id: a note and a knowledge
// base with the same id then both stay.
class SourceList {
 public:
  void addUrl(const QString& raw) {
    const QString url = raw.trimmed();
    // Repeats are found by the exact trimmed address, not by host, so two pages of one site give
    // two entries with the same label.
    if (url.isEmpty() || _seen.contains(url)) return;
    _seen.insert(url);
    const QUrl parsed(url);
    const QString host = parsed.isValid() ? parsed.host() : QString();
    // Text without a readable host is shown in full, so a source has a label even when its address
    // cannot be parsed.
    _out.append({host.isEmpty() ? url : host, url});
  }
  void addLabel(const QString& key, const QString& label) {
    if (_seen.contains(key)) return;
    _seen.insert(key);
    _out.append({label, std::nullopt});
  }
  // Moves the list out while the seen keys remain, so this is the last call on a collector.
  QList<AgentSource> take() { return std::move(_out); }

 private:
  QSet<QString> _seen;
  QList<AgentSource> _out;
};

// An address ends at white space, ")" or "]", so one inside a Markdown link or brackets comes out
// without the closing sign. The pattern is compiled once and then shared.
const QRegularExpression& urlPattern() {
  static const QRegularExpression pattern(QStringLiteral(R"(https?://[^\s)\]]+)"),
                                          QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

void addNoteSources(const QString& resultText, SourceList& sources) {
  const QJsonDocument doc = QJsonDocument::fromJson(resultText.toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject object = doc.object();
  // Two result shapes are accepted: an object with a "results" array, or a single note as the
  // object itself. Wrapping the single note in an array lets one loop serve both.
  QJsonArray items;
  if (object.value(QStringLiteral("results")).isArray())
    items = object.value(QStringLiteral("results")).toArray();
  else
    items.append(object);
  const auto text = [](const QJsonValue& v) {
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(v.toDouble());
    if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString();
  };
  for (const QJsonValue& item : items) {
    if (!item.isObject()) continue;
    const QJsonObject note = item.toObject();
    const QString title = text(note.value(QStringLiteral("title")));
    if (title.isEmpty()) continue;
    // The id decides what counts as the same note, so equal titles with different ids both stay.
    // Without an id the title takes its place, and equal titles merge.
    const QString id = note.contains(QStringLiteral("note_id")) ? text(note.value(QStringLiteral("note_id"))) : title;
    sources.addLabel(QStringLiteral("note:") + id, sourceTexts().agentDetailSourceNote(title));
  }
}

}  // namespace

QList<AgentSource> agentSourcesFromSteps(const QList<AgentStep>& steps) {
  SourceList sources;
  for (const AgentStep& step : steps) {
    // These sources come from the call's arguments and are recorded whatever its outcome; the
    // success check applies to observations only.
    if (const auto* action = step.as<ActionStep>()) {
      const QString& tool = action->call.toolName;
      const ToolArgs& args = action->call.arguments;
      if (tool == QLatin1String("http_get") || tool == QLatin1String("read_url")) {
        const auto it = args.find("url");
        if (it != args.end() && it->is_string()) sources.addUrl(QString::fromStdString(it->get<std::string>()));
      } else if (tool == QLatin1String("kb_search") || tool == QLatin1String("kb_get_chunk")) {
        // contains has to come first, because args is const and reading a missing key of a const
        // JSON object with [] is undefined.
        const auto present = [&args](const char* key) { return args.contains(key) && !args[key].is_null(); };
        // kb_id wins over document_id. Calls that name neither share the fallback text as their
        // id, so together they add a single entry.
        const QString id = present("kb_id")         ? argumentText(args, "kb_id")
                           : present("document_id") ? argumentText(args, "document_id")
                                                    : sourceTexts().agentDetailKnowledgeBaseFallback();
        sources.addLabel(QStringLiteral("kb:") + id, sourceTexts().agentDetailSourceKnowledgeBase(id));
      }
    } else if (const auto* observation = step.as<ObservationStep>()) {
      if (!observation->success) continue;
      const QString& tool = observation->result.toolName;
      if (tool == QLatin1String("web_search")) {
        auto matches = urlPattern().globalMatch(observation->result.result);
        while (matches.hasNext()) sources.addUrl(matches.next().captured(0));
      } else if (tool == QLatin1String("notes_search") || tool == QLatin1String("note_get")) {
        addNoteSources(observation->result.result, sources);
      }
    }
  }
  return sources.take();
}

QString activityPhaseForTool(const QString& toolName) {
  // Knowledge base tools are matched by prefix, so a new kb_ tool gets this phase without a change
  // here. The other tools need an exact name, or they end at the general working phase.
  if (toolName.startsWith(QLatin1String("kb_"))) return sourceTexts().agentDetailPhaseKnowledgeBase();
  if (toolName == QLatin1String("web_search") || toolName == QLatin1String("wikipedia_search"))
    return sourceTexts().agentDetailPhaseSearchingWeb();
  if (toolName == QLatin1String("read_url") || toolName == QLatin1String("http_get") ||
      toolName == QLatin1String("http_post"))
    return sourceTexts().agentDetailPhaseReadingWeb();
  if (toolName == QLatin1String("clipboard_write") || toolName == QLatin1String("write_file") ||
      toolName == QLatin1String("create_file"))
    return sourceTexts().agentDetailPhaseSaving();
  return sourceTexts().agentDetailPhaseWorking();
}

QString shortModelRef(const QString& modelRef) {
  const qsizetype slash = modelRef.lastIndexOf(QLatin1Char('/'));
  // "a/b/c" gives "c", and a reference without a slash is returned whole.
  return slash < 0 ? modelRef : modelRef.mid(slash + 1);
}

bool looksLikeThreeDrafts(const QString& text) {
  const QString lower = text.toLower();
  const qsizetype terse = lower.indexOf(QLatin1String("terse"));
  const qsizetype friendly = lower.indexOf(QLatin1String("friendly"));
  const qsizetype formal = lower.indexOf(QLatin1String("formal"));
  // Checking terse against 0 is enough, since the rising chain then forces the other two to be
  // present. Positions 0, 40 and 90 pass; a missing friendly is -1 and fails 0 < -1.
  return terse >= 0 && terse < friendly && friendly < formal;
}

// A draft runs from the end of its label to the start of the next one, or to the end of the text.
// "Terse: Hi Friendly: Hello" gives "Hi", "Hello" and an empty third draft. Text before the first
// label is dropped.
std::array<QString, 3> splitOnLabels(const QString& text) {
  // A bold label with its colon inside ("**Terse:**") takes its closing stars along, so the
  // draft does not start with them.
  static const QRegularExpression label(QStringLiteral(R"(\*?\*?(Terse|Friendly|Formal)\*?\*?\s*:?(?:(?<=:)\*\*)?)"),
                                        QRegularExpression::CaseInsensitiveOption);
  // The position in this list is the draft's slot in the result, and the names are lower case
  // because the matched word is lowered before comparing.
  static const std::array<QLatin1String, 3> names{QLatin1String("terse"), QLatin1String("friendly"),
                                                  QLatin1String("formal")};
  std::array<QString, 3> drafts;
  QList<QRegularExpressionMatch> found;
  auto matches = label.globalMatch(text);
  while (matches.hasNext()) found.append(matches.next());
  for (int i = 0; i < found.size(); ++i) {
    const qsizetype from = found[i].capturedEnd(0);
    const qsizetype to = i + 1 < found.size() ? found[i + 1].capturedStart(0) : text.size();
    const QString word = found[i].captured(1).toLower();
    // Slots are filled by name, so labels in another order still land correctly. When a label
    // occurs twice, the later draft replaces the earlier one.
    for (size_t n = 0; n < names.size(); ++n)
      if (word == names[n]) drafts[n] = text.mid(from, to - from).trimmed();
  }
  return drafts;
}

void StepDigest::add(const AgentStep& step) {
  if (const auto* action = step.as<ActionStep>()) {
    ++_turns;
    const QString& tool = action->call.toolName;
    // The set answers whether a tool was seen without a search through the list, while the list
    // keeps the order of first use. Both must be updated together.
    if (!_seenTools.contains(tool)) {
      _seenTools.insert(tool);
      _tools.append(tool);
    }
    _openAction = tool;
  } else if (step.is<ObservationStep>()) {
    // Any observation closes the open action; the tool names are not compared.
    _openAction.reset();
  } else if (const auto* progress = step.as<GoalProgressStep>()) {
    // A progress step replaces the whole list rather than merging into it, and the revision rises
    // even when the statuses are equal.
    _statuses = progress->statuses;
    ++_statusesRevision;
  } else if (const auto* complete = step.as<CompleteStep>()) {
    _complete = *complete;
  }
}

std::optional<QString> StepDigest::activeToolName(TaskStatus status) const {
  // A run can end with its last action still unanswered, which leaves _openAction set. The status
  // check keeps that tool from being shown as active.
  if (status != TaskStatus::running) return std::nullopt;
  return _openAction;
}

}  // namespace corvelle::app
