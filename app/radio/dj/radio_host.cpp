/*
 * Asks a language model to choose the next track and turns its answer into a candidate id and an
 * intro. buildPickPrompt numbers the candidates from 1 and parsePickReply maps the number back, so
 * both need the same list in the same order. Between them, djModelCall resolves the inference
 * mode, passes the prompt to the local, cloud or online helper and strips the reasoning from the
 * text. callWithTimeLimit races such a call against a timer through a shared Race. DjGate and
 * DjBudget work from plain numbers and never touch the model.
 */
#include "radio/dj/radio_host.h"

#include "chat_turns/online_server_client.h"
#include "chat_turns/thinking_parser.h"
#include "cloud_providers/cloud_inference.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/generation_queue.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "platform/callback_awaiter.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"
#include "servers/openai_compatible_client.h"

#include <QTimer>

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>

namespace corvelle::app {

namespace {

constexpr qint64 kDjMaxTokens = 512;
constexpr double kDjTemperature = 0.6;
// Far beyond 512 tokens: a peer that streams on and on is cut off here rather than held in
// memory.
constexpr qsizetype kMaxReplyChars = 64 * 1024;

const AppLocalizations& hostTexts() { return AppLocalizations::current(); }

// The explicit array() fixes the outer level as a list and the two pairs inside become one object,
// giving [{"role":"user","content":...}]. The ordered type keeps role ahead of content.
nlohmann::ordered_json djUserMessage(const QString& prompt) {
  return nlohmann::ordered_json::array({{{"role", "user"}, {"content", prompt.toStdString()}}});
}

QCoro::Task<QString> djLocal(QString prompt) {
  auto& local = LocalInference::instance();
  // One turn of the model's queue, so the pick never interleaves with a chat reply.
  auto acquiring = local.generationQueue()->acquire(nullptr);
  // A named local lives until the coroutine ends, so the turn is still held while the completion
  // below is awaited. An unnamed result would be destroyed before the model starts.
  const auto turn = co_await std::move(acquiring);
  CompleteOptions options;
  options.temperature = kDjTemperature;
  auto completing = local.complete(std::move(prompt), kDjMaxTokens, options);
  co_return co_await std::move(completing);
}

// The provider is initialised before it is asked whether it is ready. One that is not ready ends
// in DjModelUnavailable, before any request is built.
QCoro::Task<QString> djCloud(QString prompt) {
  auto& cloud = CloudInference::instance();
  auto initializing = cloud.initialize();
  co_await std::move(initializing);
  auto checking = cloud.isReady();
  if (!co_await std::move(checking)) throw DjModelUnavailable(hostTexts().radioDjNoCloudProvider().toStdString());
  QList<CloudJson> messages;
  messages << CloudJson{{"role", "user"}, {"content", prompt.toStdString()}};
  CloudStreamRequest request;
  request.maxTokensOverride = kDjMaxTokens;
  request.temperatureOverride = kDjTemperature;
  QString reply;
  auto stream = cloud.completeStream(std::move(messages), std::move(request));
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    reply += (*it).content;
    // Tested after the append, so the text may pass 65,536 characters by part of one chunk;
    // djModelCall trims the excess. Leaving the loop also ends the stream, which is destroyed with
    // this coroutine's locals.
    if (reply.size() > kMaxReplyChars) break;
    co_await ++it;
  }
  co_return reply;
}

// The parameters are taken by value because a coroutine keeps its own copies in its frame.
// References could dangle once the caller's arguments are gone and this one is still suspended on
// the stream.
QCoro::Task<QString> djOpenAiServer(QString prompt, QString host, HeaderMap headers, QString model) {
  QString reply;
  auto stream = OpenAICompatibleClient::streamChat(std::move(host), std::move(headers), std::move(model),
                                                   djUserMessage(prompt), int(kDjMaxTokens), kDjTemperature);
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    reply += *it;
    if (reply.size() > kMaxReplyChars) break;
    co_await ++it;
  }
  co_return reply;
}

// Unlike the OpenAI-compatible call, the token limit and temperature travel in an options object,
// where num_predict is Ollama's name for the limit on generated tokens.
QCoro::Task<QString> djOllama(QString prompt, QString host, HeaderMap headers, QString model) {
  OnlineChatTarget target;
  target.baseUrl = std::move(host);
  target.headers = std::move(headers);
  const nlohmann::ordered_json options = {
      {"temperature", kDjTemperature}, {"num_predict", kDjMaxTokens}, {"think", false}};
  QString reply;
  auto stream = online_server_client::chatStream(
      std::move(target), online_server_client::chatBody(model, djUserMessage(prompt), true, options, std::nullopt));
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    reply += (*it).content;
    if (reply.size() > kMaxReplyChars) break;
    co_await ++it;
  }
  co_return reply;
}

// The manager is initialised here when nothing has done it yet, so the mode is not read from an
// uninitialised manager.
QCoro::Task<InferenceMode> djEffectiveMode() {
  auto& manager = InferenceManager::instance();
  if (!manager.isInitialized()) {
    auto initializing = manager.initialize();
    co_await std::move(initializing);
  }
  auto resolving = manager.getActiveMode();
  co_return co_await std::move(resolving);
}

// Throws DjModelUnavailable with a different text for a missing profile and for a missing model,
// in that order, before anything is sent.
QCoro::Task<QString> djOnline(QString prompt) {
  const auto profile = OllamaProfileManager::getActiveProfile();
  if (!profile) throw DjModelUnavailable(hostTexts().radioDjNoOnlineProfile().toStdString());
  // Preferences that are not open read as an empty model name, which leads to the exception below
  // instead of a call on an unopened store.
  const QString model = platform::Preferences::isOpen()
                            ? platform::Preferences::instance().getString(QStringLiteral("model"), QString())
                            : QString();
  if (model.isEmpty()) throw DjModelUnavailable(hostTexts().radioDjNoOnlineModel().toStdString());
  const HeaderMap headers = OllamaProfileManager::getActiveHeaders();
  // Each back end type other than openaiCompatible is spoken to as Ollama, so a new type needs a
  // branch of its own here.
  if (profile->backendType == OnlineBackendType::openaiCompatible) {
    auto asking = djOpenAiServer(std::move(prompt), profile->host, headers, model);
    co_return co_await std::move(asking);
  }
  auto asking = djOllama(std::move(prompt), profile->host, headers, model);
  co_return co_await std::move(asking);
}

// One race between a model call and its time limit; the first to settle wins.
struct Race {
  bool settled = false;
  // Must be set before the timer or the call can settle: a settle without it returns early and its
  // result is lost.
  std::function<void(std::pair<std::optional<QString>, std::exception_ptr>)> done;
  void settle(std::optional<QString> reply, std::exception_ptr error) {
    if (settled || !done) return;
    settled = true;
    // Moved into a local before it is called, because the callback resumes the waiter and must not
    // depend on this member while it runs. The flag is already set by then, so a settle arriving
    // meanwhile does nothing.
    auto finish = std::move(done);
    finish({std::move(reply), error});
  }
};

// The function object is a by-value parameter so that it lives in this frame as long as the task
// it made; a lambda coroutine reads its captures from the lambda object, even after a suspension.
// Errors are handed to the race because the task runs detached, with nobody awaiting it.
QCoro::Task<> runRacedCall(DjModelCall call, QString prompt, std::shared_ptr<Race> race) {
  try {
    auto asking = call(std::move(prompt));
    QString reply = co_await std::move(asking);
    race->settle(std::move(reply), nullptr);
  } catch (...) {
    race->settle(std::nullopt, std::current_exception());
  }
}

// get<std::string>() throws for a value that is not a string, so callers check is_string() first.
QString jsonToQString(const nlohmann::json& value) { return QString::fromStdString(value.get<std::string>()); }

// Tags come from whatever files lie in the folder: a line break inside a title must not start a
// line of its own in the prompt, where it could pass for a candidate or an instruction.
QString oneLine(const QString& text) {
  // Characters are swapped one for one and the length stays the same. A title "A\n2. id=x" becomes
  // "A 2. id=x" and stays on its candidate's line.
  QString out = text;
  for (QChar& c : out) {
    const auto category = c.category();
    if (category == QChar::Other_Control || category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
      c = u' ';
  }
  return out;
}

// Far beyond two sentences under 25 words: a model that rambles on is cut off before its text
// is spoken and shown.
constexpr qsizetype kMaxIntroChars = 400;

// Cuts at the last space at or before index 400, so no word is split. When that space lies before
// index 200, or there is none (-1), the text is cut at 400 characters instead, since a word
// boundary would cost more than half of it.
QString cappedIntro(const QString& text) {
  if (text.size() <= kMaxIntroChars) return text;
  qsizetype cut = text.lastIndexOf(u' ', kMaxIntroChars);
  if (cut < kMaxIntroChars / 2) {
    cut = kMaxIntroChars;
    // Index 399 holding the first half of a surrogate pair moves the cut to 399, which drops the
    // whole character rather than leaving half of it.
    if (text[cut - 1].isHighSurrogate()) --cut;
  }
  return text.left(cut).trimmed();
}

}  // namespace

// There is no default label, so a compiler can warn when a mood is added without a name. The
// return after the switch covers a value outside the enumerators with a null string.
QString moodName(RadioMood mood) {
  switch (mood) {
    case RadioMood::energetic:
      return QStringLiteral("energetic");
    case RadioMood::upbeat:
      return QStringLiteral("upbeat");
    case RadioMood::chill:
      return QStringLiteral("chill");
    case RadioMood::melancholy:
      return QStringLiteral("melancholy");
    case RadioMood::dark:
      return QStringLiteral("dark");
    case RadioMood::neutral:
      return QStringLiteral("neutral");
  }
  return {};
}

QString toString(RadioMood mood) { return QStringLiteral("RadioMood.") + moodName(mood); }

QString frequencyName(DjFrequency frequency) {
  switch (frequency) {
    case DjFrequency::quiet:
      return QStringLiteral("quiet");
    case DjFrequency::moderate:
      return QStringLiteral("moderate");
    case DjFrequency::aggressive:
      return QStringLiteral("aggressive");
  }
  return {};
}

QString toString(DjFrequency frequency) { return QStringLiteral("DjFrequency.") + frequencyName(frequency); }

// Compares against frequencyName, so the spelling is defined in one place. The match is
// case-sensitive: "Quiet" reads as moderate.
DjFrequency djFrequencyFromName(const QString& name) {
  for (const DjFrequency f : {DjFrequency::quiet, DjFrequency::moderate, DjFrequency::aggressive})
    if (name == frequencyName(f)) return f;
  return DjFrequency::moderate;
}

bool DjGate::shouldFire(int queuedCount) const {
  switch (_frequency) {
    case DjFrequency::quiet:
      return false;
    case DjFrequency::aggressive:
      return true;
    case DjFrequency::moderate:
      // Counts 0, 2 and 4 fire while 1 and 3 do not, so the host speaks on every other count,
      // starting with the first.
      return queuedCount % 2 == 0;
  }
  return false;
}

QString toString(BudgetMode mode) {
  switch (mode) {
    case BudgetMode::normal:
      return QStringLiteral("BudgetMode.normal");
    case BudgetMode::soft:
      return QStringLiteral("BudgetMode.soft");
    case BudgetMode::hard:
      return QStringLiteral("BudgetMode.hard");
  }
  return {};
}

// Takes the previous pick's time as a share of the track's length. For a 200 s track with no
// failures, a 49 s pick gives normal, 50 s gives soft (0.25) and 100 s gives hard (0.5). Three
// failures in a row give hard whatever the time.
BudgetMode DjBudget::mode(std::chrono::milliseconds previousPick, int consecutiveFailures,
                          std::chrono::microseconds trackLength) {
  const BudgetMode start = consecutiveFailures < kFailureLimit ? BudgetMode::normal : BudgetMode::hard;
  const qint64 lengthMs = std::chrono::duration_cast<std::chrono::milliseconds>(trackLength).count();
  // An unknown length leaves no time to plan with, and this also keeps zero out of the division
  // below. Lengths under one millisecond are truncated to 0 and land here too.
  if (lengthMs <= 0) return BudgetMode::hard;
  const double r = double(previousPick.count()) / double(lengthMs);
  if (r >= 0.5) return BudgetMode::hard;
  // Only a normal start is lowered to soft; a start that is already hard because of failures must
  // not be eased by this branch.
  if (r >= 0.25) return start == BudgetMode::normal ? BudgetMode::soft : start;
  return start;
}

// Both fields are padded to two digits, so five past seven gives "07:05". The time is printed in
// the zone the value carries, without conversion.
QString _clock(const QDateTime& time) {
  const QTime t = time.time();
  return QStringLiteral("%1:%2").arg(t.hour(), 2, 10, QLatin1Char('0')).arg(t.minute(), 2, 10, QLatin1Char('0'));
}

// Text from tags and the weather goes through oneLine before it enters the prompt; a new field
// taken from outside needs the same treatment.
QString buildPickPrompt(const QList<RadioTrack>& candidates, RadioMood mood, const QDateTime& time,
                        const QList<RadioTrack>& recent, bool withIntro, const std::optional<QString>& weather) {
  QString p;
  // Ends each piece with a line break, so line({}) writes a blank line.
  const auto line = [&p](const QString& text) { p += text + u'\n'; };
  line(QStringLiteral("You are a radio DJ choosing the next track."));
  line({});
  line(QStringLiteral("Time: ") + _clock(time) + QStringLiteral(". Mood: ") + moodName(mood) + u'.');
  // Weather that is missing or blank after trimming leaves out the whole line, so the prompt never
  // shows an empty "Weather: .".
  const QString sky = weather ? oneLine(*weather).trimmed() : QString();
  if (!sky.isEmpty()) line(QStringLiteral("Weather: ") + sky + u'.');
  line({});
  line(QStringLiteral("Candidates:"));
  // The printed number is the answer the model must give. It is the index plus one, and
  // parsePickReply subtracts the one again.
  for (qsizetype i = 0; i < candidates.size(); ++i) {
    const RadioTrack& t = candidates[i];
    const QString genres = t.genres.isEmpty() ? QStringLiteral("unknown") : t.genres.join(QStringLiteral(", "));
    line(QString::number(i + 1) + QStringLiteral(". id=") + oneLine(t.id) + QStringLiteral(" | ") + oneLine(t.artist) +
         QStringLiteral(" — ") + oneLine(t.title) + QStringLiteral(" | ") + oneLine(genres));
  }
  // The heading appears only with entries below it. These lines carry a dash and no number, so
  // they cannot be confused with the numbered candidates.
  if (!recent.isEmpty()) {
    line({});
    line(QStringLiteral("Recently played (do not repeat):"));
    for (const RadioTrack& t : recent)
      line(QStringLiteral("- ") + oneLine(t.artist) + QStringLiteral(" — ") + oneLine(t.title));
  }
  line({});
  if (withIntro) {
    line(
        QStringLiteral("Pick ONE candidate BY ITS NUMBER and write a short spoken intro for it: one or two "
                       "sentences, under 25 words, as a DJ would say it out loud. Mention the artist or title. No "
                       "emoji, no markdown, no stage directions."));
    line({});
    line(QStringLiteral("Reply with JSON only:"));
    line(QStringLiteral("{\"pick\": <candidate number>, \"intro\": \"<what you say>\"}"));
  } else {
    // The requested JSON keeps its intro key, left empty, so parsePickReply handles both kinds of
    // prompt alike. It is not told which one was sent and returns an intro the model writes
    // anyway.
    line(QStringLiteral("Pick ONE candidate BY ITS NUMBER. Do not write an intro."));
    line({});
    line(QStringLiteral("Reply with JSON only:"));
    line(QStringLiteral("{\"pick\": <candidate number>, \"intro\": \"\"}"));
  }
  return p;
}

// Lets a model wrap its JSON in chatter or a code fence. From 'Sure: {"pick": 2, "intro": "a } b"}
// Enjoy' it returns the part from the first brace to the one after the closing quote. A reply cut
// off before the object closes gives null.
std::optional<QString> _extractJsonObject(const QString& text) {
  const qsizetype start = text.indexOf(u'{');
  if (start < 0) return std::nullopt;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (qsizetype i = start; i < text.size(); ++i) {
    const QChar c = text[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == u'\\')
        escaped = true;
      else if (c == u'"')
        inString = false;
      continue;
    }
    if (c == u'"') {
      inString = true;
    } else if (c == u'{') {
      ++depth;
    } else if (c == u'}') {
      // The scan starts on an opening brace, so depth is at least 1 from then on, and a closing
      // brace seen at depth 1 matches that first one.
      if (depth == 1) return text.mid(start, i - start + 1);
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<DjPick> parsePickReply(const QString& reply, const QList<RadioTrack>& candidates) {
  const auto object = _extractJsonObject(reply);
  if (!object) return std::nullopt;
  // The false argument turns off exceptions: malformed JSON comes back as a discarded value, which
  // the next line rejects.
  const auto decoded = nlohmann::json::parse(object->toStdString(), nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object()) return std::nullopt;
  std::optional<qint64> pick;
  if (const auto it = decoded.find("pick"); it != decoded.end()) {
    // Models answer with 3 or with "3", and both are accepted. A fraction such as 3.0 is not an
    // integer to the parser, and text such as "3." fails the conversion, so neither gives a pick.
    if (it->is_number_integer()) {
      pick = it->get<qint64>();
    } else if (it->is_string()) {
      bool ok = false;
      const qint64 n = jsonToQString(*it).trimmed().toLongLong(&ok, 10);
      if (ok) pick = n;
    }
  }
  // With five candidates 1 to 5 pass while 0 and 6 are refused; an empty list refuses every
  // number. The index taken below relies on this check.
  if (!pick || *pick < 1 || *pick > candidates.size()) return std::nullopt;
  // A missing intro, or one that is not a string, stays empty and does not spoil a valid pick.
  QString intro;
  if (const auto it = decoded.find("intro"); it != decoded.end() && it->is_string())
    intro = cappedIntro(jsonToQString(*it).trimmed());
  return DjPick{candidates[qsizetype(*pick - 1)].id, intro};
}

// Offline and Cloud have branches of their own and any other mode goes online. Errors from the
// helpers pass through to the caller.
QCoro::Task<QString> djModelCall(QString prompt) {
  auto resolving = djEffectiveMode();
  const InferenceMode mode = co_await std::move(resolving);
  QString reply;
  if (mode == InferenceMode::Offline) {
    if (!LocalInference::instance().isModelLoaded())
      throw DjModelUnavailable(hostTexts().radioDjNoLocalModel().toStdString());
    auto asking = djLocal(std::move(prompt));
    reply = co_await std::move(asking);
  } else if (mode == InferenceMode::Cloud) {
    auto asking = djCloud(std::move(prompt));
    reply = co_await std::move(asking);
  } else {
    auto asking = djOnline(std::move(prompt));
    reply = co_await std::move(asking);
  }
  // Trimmed before the reasoning is removed, so the parser gets at most 65,536 characters. This is
  // the only length cut for the local model, whose reply arrives whole.
  co_return ThinkingParser::removeThinking(reply.left(kMaxReplyChars));
}

QCoro::Task<QString> callWithTimeLimit(DjModelCall call, QString prompt, std::chrono::milliseconds limit) {
  // Shared by the timer and the detached call, so the loser of the race still finds a live object
  // when it settles late.
  auto race = std::make_shared<Race>();
  auto awaiter = platform::awaitCallback<std::pair<std::optional<QString>, std::exception_ptr>>(
      [race, call = std::move(call), prompt = std::move(prompt), limit](auto done) mutable {
        // Stored before the timer and the call start, because a call that finishes without
        // suspending settles inside the detach line below.
        race->done = std::move(done);
        // Needs this thread's event loop to fire. It is not cancelled when the call wins: it goes
        // off later, finds the race settled and returns.
        QTimer::singleShot(limit, [race]() {
          if (race->settled) return;
          race->settle(std::nullopt, std::make_exception_ptr(DjModelTimeout("the DJ did not answer in time")));
        });
        platform::detach(runRacedCall(std::move(call), std::move(prompt), race), "radio DJ call");
      });
  auto [reply, error] = co_await awaiter;
  if (error) std::rethrow_exception(error);
  // A reply is absent only when an error came with it, and that was rethrown above, so the
  // optional holds a value here.
  co_return std::move(*reply);
}

}  // namespace corvelle::app
