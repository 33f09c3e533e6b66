/*
 * Turns a finished reply into up to three follow-up questions and keeps them, with that reply, as
 * the current set. generateSuggestions checks the preferences, then has generateLLMSuggestions
 * build a prompt, ask the local model, the cloud or a server, and parse the answer into questions.
 * When that yields nothing, runs too long or throws a standard exception, patternBasedSuggestions
 * picks questions from keyword tables without any model. Both results pass through publish, which
 * alone changes the stored set and emits changed. The free functions come in that order: time
 * limits, the three back ends, then the tables.
 */
#include "prompt_aids/chat_suggestion_manager.h"

#include "chat_session/session_state.h"
#include "cloud_providers/cloud_inference.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "platform/callback_awaiter.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "servers/server_http.h"

#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace corvelle::app {

using ojson = nlohmann::ordered_json;

namespace {

// One cap for all three back ends: the local options, the cloud override and the server's
// num_predict take it from here.
constexpr qint64 kMaxTokens = 150;
// Added to the request limit in askLocal. With the default limits that makes 8000 + 1000 = 9000
// ms, still inside the overall 10000 ms.
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr double kTemperature = 0.5;

QString S(const char* text) { return QString::fromUtf8(text); }

// Matches substrings, not whole words, and is case-sensitive. Needles are therefore lower case and
// callers lower the text first; a stem such as "generat" finds both "generate" and "generating".
bool containsAny(const QString& text, std::initializer_list<const char*> needles) {
  for (const char* needle : needles)
    if (text.contains(QLatin1String(needle))) return true;
  return false;
}

// Keeps the first position of a repeated entry. Order matters to the callers, because they cut
// their lists from the front.
void appendNew(QStringList& list, const QString& entry) {
  if (!list.contains(entry)) list << entry;
}

// Feeds the task's answer to `done`; an exception counts as no answer.
QCoro::Task<> deliver(QCoro::Task<QStringList> task, std::function<void(QStringList)> done) {
  QStringList answer;
  try {
    answer = co_await std::move(task);
  } catch (...) {
  }
  // Runs after success and failure alike. If an exception skipped it, the waiting side would sit
  // until its timer fired.
  done(std::move(answer));
}

QCoro::Task<QString> deliverText(QCoro::Task<QString> task, std::function<void(QString)> done) {
  QString answer;
  try {
    answer = co_await std::move(task);
  } catch (...) {
  }
  done(answer);
  co_return answer;
}

// The task's answer, or `fallback` once `limit` has passed; the task is not cancelled, a late
// answer is dropped.
QCoro::Task<QStringList> listWithin(QCoro::Task<QStringList> task, std::chrono::milliseconds limit) {
  // A task can be moved but not copied. Holding it through a shared pointer keeps the lambda below
  // copyable, and the lambda moves the task out when it runs.
  auto pending = std::make_shared<std::optional<QCoro::Task<QStringList>>>(std::move(task));
  auto waiting = platform::awaitCallback<QStringList>([pending, limit](std::function<void(QStringList)> done) {
    // The timer is armed before the task is handed over, so work done ahead of the first
    // suspension counts against the limit too. It is not stopped when the answer wins, so `done`
    // gets a second call later.
    QTimer::singleShot(limit, [done] { done({}); });
    platform::detach(deliver(std::move(**pending), done), "follow-up suggestions");
  });
  QStringList answer = co_await waiting;
  co_return answer;
}

// The same race as listWithin for a single text; an empty string stands for both a passed limit
// and a failed task.
QCoro::Task<QString> textWithin(QCoro::Task<QString> task, std::chrono::milliseconds limit) {
  auto pending = std::make_shared<std::optional<QCoro::Task<QString>>>(std::move(task));
  auto waiting = platform::awaitCallback<QString>([pending, limit](std::function<void(QString)> done) {
    QTimer::singleShot(limit, [done] { done(QString()); });
    platform::detach(deliverText(std::move(**pending), done), "follow-up suggestion request");
  });
  QString answer = co_await waiting;
  co_return answer;
}

// The completion within the request limit, in its turn of the model's one generation queue
// (a chat turn or a local API request never shares the model with it). When the limit passes,
// waiting or generating, this completion alone is cancelled and answers nothing.
QCoro::Task<QString> completeLocally(QString prompt, std::shared_ptr<CancelToken> cancel) {
  auto& local = LocalInference::instance();
  // The queue gets the same token as the generation, so one cancel covers the wait for a turn as
  // well as the work after it.
  auto acquiring = local.generationQueue()->acquire(cancel);
  const std::shared_ptr<GenerationQueue::Turn> turn = co_await std::move(acquiring);
  // The state is checked again after the wait: there may be no turn, the limit may have passed, or
  // the model may have been unloaded in the meantime.
  if (!turn || cancel->isCancelled() || !local.isModelLoaded()) co_return QString();
  // Every generation holds the model's one turn, so while this one holds it, stopping the
  // model stops this completion and nobody else's.
  const std::weak_ptr<GenerationQueue::Turn> holding = turn;
  // The weak pointer keeps the callback from prolonging the turn. Once the turn is gone, lock()
  // gives null and a late cancel cannot stop the generation that came next.
  const int stopping = cancel->onCancel([holding] {
    if (holding.lock()) LocalInference::instance().stopActiveInference();
  });
  CompleteOptions options;
  options.maxTokens = kMaxTokens;
  options.temperature = kTemperature;
  auto completing = local.complete(std::move(prompt), kMaxTokens, options);
  QString answer = co_await std::move(completing);
  // The timer in askLocal fires even after an early answer, so the callback has to go as soon as
  // this completion is over.
  cancel->removeCallback(stopping);
  // A stopped generation may have returned half a text; it is dropped rather than parsed into a
  // truncated question.
  if (cancel->isCancelled()) co_return QString();
  co_return answer;
}

QCoro::Task<QString> askLocal(QString prompt) {
  // Without a loaded model there is no point in queueing. completeLocally repeats the test because
  // the wait can be long.
  if (!LocalInference::instance().isModelLoaded()) co_return QString();
  auto cancel = CancelToken::create();
  // The clock starts before the turn is requested, so queueing uses up the same limit: after 6 s
  // in the queue, 2 s of the default 8 s are left for generating. The lambda holds its own
  // reference to the token, which keeps it alive until the timer fires.
  QTimer::singleShot(suggestionLimits().request, [cancel] { cancel->cancel(); });
  auto completing = completeLocally(std::move(prompt), cancel);
  // The cancel at the limit takes the completion out of the queue (or stops the model) before
  // it answers; only an engine that does not stop is left behind, a moment later.
  auto bounded = textWithin(std::move(completing), suggestionLimits().request + kStopGrace);
  QString answer = co_await std::move(bounded);
  co_return answer;
}

// Sets no request limit of its own; the overall limit in generateSuggestions ends the wait for it.
// A cloud that is not ready gives an empty answer.
QCoro::Task<QString> askCloud(QString prompt) {
  auto& cloud = CloudInference::instance();
  auto checking = cloud.isReady();
  if (!co_await std::move(checking)) co_return QString();
  QList<CloudJson> messages;
  messages << CloudJson{{"role", "user"}, {"content", prompt.toStdString()}};
  CloudStreamRequest request;
  request.maxTokensOverride = kMaxTokens;
  request.temperatureOverride = kTemperature;
  QString text;
  auto stream = cloud.completeStream(std::move(messages), std::move(request));
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    // The stream delivers the answer in pieces. If it throws midway, the pieces gathered so far
    // are lost with this coroutine and generateLLMSuggestions reports no suggestions.
    text += (*it).content;
    co_await ++it;
  }
  co_return text;
}

HeaderMap sessionHeaders() {
  HeaderMap headers;
  // The final false turns parse exceptions off: malformed JSON yields a discarded value, which is
  // not an object, so the request goes out with the content type alone. Entries whose value is not
  // a string are skipped.
  const ojson parsed = ojson::parse(session().hostHeadersJson.toStdString(), nullptr, false);
  if (parsed.is_object()) {
    for (const auto& [name, value] : parsed.items())
      if (value.is_string())
        headers.insert(QString::fromStdString(name), QString::fromStdString(value.get<std::string>()));
  }
  headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  return headers;
}

QCoro::Task<QString> askOnlineServer(QString prompt) {
  const QString host = session().ollamaHost.value_or(QString()).trimmed();
  const QString model = session().currentModelName.value_or(QString());
  // Both a host and a model name are needed; lacking either, no request is made and the keyword
  // tables take over.
  if (host.isEmpty() || model.isEmpty()) co_return QString();
  // With "stream" false the server sends one JSON object holding the whole text, which is what the
  // parsing below expects. The nested braces become JSON objects because each inner pair starts
  // with a string.
  const ojson body = {{"model", model.toStdString()},
                      {"prompt", prompt.toStdString()},
                      {"options", {{"num_predict", kMaxTokens}, {"temperature", kTemperature}}},
                      {"stream", false}};
  const QUrl url(serverBase(host) + QStringLiteral("/api/generate"));
  // Validity alone is not enough, since a URL with another scheme can be well formed; only http
  // and https go on to the request.
  if (!url.isValid() || !(url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")))
    co_return QString();
  auto requesting =
      serverRequest("POST", url, sessionHeaders(), QByteArray::fromStdString(body.dump()), suggestionLimits().request);
  const ServerResponse response = co_await std::move(requesting);
  if (response.status != 200) co_return QString();
  // Parsed without exceptions, like the headers. A body that is not an object, or whose "response"
  // is absent or not a string, counts as an empty answer.
  const ojson reply = ojson::parse(response.body.toStdString(), nullptr, false);
  if (!reply.is_object()) co_return QString();
  const auto field = reply.find("response");
  if (field == reply.end() || !field->is_string()) co_return QString();
  co_return QString::fromStdString(field->get<std::string>());
}

// Written in lower case because isGreetingOrIntroduction compares them with a lowered, trimmed
// message.
const QStringList& greetingOpenings() {
  static const QStringList openings = {S("hello"),        S("hi"),
                                       S("hey"),          S("greetings"),
                                       S("howdy"),        S("hola"),
                                       S("good morning"), S("good afternoon"),
                                       S("good evening"), S("what can you do"),
                                       S("who are you"),  S("introduce yourself")};
  return openings;
}

// Turns abilities named in the reply into sample prompts, one for each matching line. Line order
// is priority, since patternBasedSuggestions keeps the first three: "i can answer questions, write
// code and translate" matches four lines, and the translation prompt is cut.
QStringList introductionSuggestions(const QString& lowerReply) {
  QStringList out;
  if (containsAny(lowerReply, {"question", "answer"})) out << S("Explain quantum physics in simple terms");
  if (containsAny(lowerReply, {"code", "program", "script"})) out << S("Write a Python function to sort a list");
  if (containsAny(lowerReply, {"write", "generat", "creative"})) out << S("Write a short poem about the ocean");
  if (containsAny(lowerReply, {"summariz"})) out << S("How do you summarize long documents?");
  if (containsAny(lowerReply, {"translat"})) out << S("Translate \"Hello, how are you?\" to Spanish");
  if (containsAny(lowerReply, {"math", "calculat"})) out << S("Solve this equation: 2x + 5 = 15");
  if (containsAny(lowerReply, {"learn", "teach", "explain"})) out << S("Teach me about black holes");
  // Guarantees a non-empty result: a greeting that names no known ability gets exactly three
  // general prompts.
  if (out.isEmpty())
    out << S("Help me learn something new today") << S("Write a creative short story")
        << S("Explain a complex topic simply");
  return out;
}

// One keyword hit adds all suggestions of the row. The lists only refer to their strings and do
// not own them, so rows belong in static tables, as in both uses below.
struct KeywordRow {
  std::initializer_list<const char*> keywords;
  std::initializer_list<const char*> suggestions;
};

// Puts questions built from the reply's own topics ahead of the table's stock questions. With
// **black holes** and **Hawking radiation** in bold, the first two ask for the key aspects of
// black holes and how the two relate; the "black hole" row follows.
QStringList topicSuggestions(const QString& reply) {
  QStringList out;
  QStringList topics;
  for (const QString& topic : ChatSuggestionManager::extractKeyTopics(reply))
    if (topic.size() >= 5 && !ChatSuggestionManager::isCommonWord(topic)) topics << topic;
  if (!topics.isEmpty() && topics[0].size() > 5) {
    out << S("What are the key aspects of ") + topics[0] + S("?");
    if (topics.size() > 1 && topics[1].size() > 5)
      out << S("How does ") + topics[0] + S(" relate to ") + topics[1] + S("?");
  }
  static const KeywordRow rows[] = {
      {{"black hole", "event horizon", "singularity", "gravity"},
       {"What would happen if you fell into a black hole?", "How do scientists observe black holes?"}},
      {{"quantum", "particle", "atom", "electron"},
       {"How does this apply to everyday life?", "What experiments proved this?"}},
      {{"star", "galaxy", "universe", "planet"},
       {"How far away is this from Earth?", "What discoveries have been made recently?"}},
      {{"cell", "dna", "brain", "body"}, {"How does this affect our health?", "What research is being done on this?"}},
      {{"century", "ancient", "war", "civilization"},
       {"What caused this to happen?", "What were the long-term effects?"}},
      {{"api", "endpoint"}, {"What about error handling?", "How do I handle authentication?"}},
      {{"database", "sql"}, {"How can I optimize this query?", "What about data validation?"}},
      {{"security", "authentication"}, {"What are common security vulnerabilities?"}},
      {{"ai", "machine learning", "neural", "model"},
       {"How accurate is this technology?", "What are the limitations?"}},
      {{"investment", "market", "business", "profit"}, {"What are the risks involved?", "How do I get started?"}},
      {{"learn", "beginner"}, {"What should I learn next?", "What resources do you recommend?"}},
      {{"project", "implement"}, {"What are the next steps?"}},
  };
  const QString lower = reply.toLower();
  // Several rows can match, and their suggestions are added in table order. Duplicates may occur
  // here; patternBasedSuggestions removes them.
  for (const KeywordRow& row : rows)
    if (containsAny(lower, row.keywords))
      for (const char* suggestion : row.suggestions) out << S(suggestion);
  return out;
}

// Looks at three things in turn: whether the exchange is about code, whether the reply contains a
// list, and how the user phrased the message. Earlier hits come first and so survive the cut to
// three.
QStringList patternSuggestions(const QString& reply, const QString& userText) {
  QStringList out;
  const QString lower = reply.toLower();
  const QString message = userText.toLower();
  // Finds a function header outside a code fence: a word, a parenthesised part, then a colon or an
  // opening brace, as in "area(w, h):" or "main() {".
  static const QRegularExpression call(QStringLiteral("\\w+\\s*\\([^)]*\\)\\s*[:{]"));
  // Keywords end in a space so that "def " does not match "definition". The user's wording counts
  // as well, so a request to write something is enough even if the reply shows no code.
  const bool code =
      reply.contains(QLatin1String("```")) ||
      containsAny(lower, {"def ", "function ", "class ", "return ", "import ", "const ", "let ", "var "}) ||
      call.match(reply).hasMatch() || containsAny(message, {"write", "code", "function", "script", "program"});
  if (code) {
    out << S("Can you explain how this code works?");
    // Left out when the reply already speaks of an error or bug.
    if (!containsAny(lower, {"error", "bug"})) out << S("How can I improve this code?");
    out << S("Show me an example of using this");
  }
  // A dashed list needs two dashes: "- a\n- b" splits into three pieces and passes the > 2 test,
  // while a single "- " in running text gives two and does not.
  const bool list = (reply.contains(QLatin1String("1.")) && reply.contains(QLatin1String("2."))) ||
                    (reply.contains(QLatin1String("- ")) && reply.split(QLatin1String("- ")).size() > 2);
  if (list) out << S("Tell me more about the first point") << S("Can you elaborate on this?");
  // Tested against the user's message, whereas the table in topicSuggestions is tested against the
  // reply.
  static const KeywordRow rows[] = {
      {{"how to", "how do"}, {"What are common mistakes to avoid?", "Are there any alternatives?"}},
      {{"what is", "what are"}, {"Can you give me an example?", "How is this used in practice?"}},
      {{"explain", "understand"}, {"Can you simplify this further?", "What are the key takeaways?"}},
      {{"difference", "compare", " vs ", "versus"}, {"Which one should I use?", "What are the pros and cons?"}},
      {{"error", "bug", "not working", "issue"},
       {"What else could cause this?", "How can I prevent this in the future?"}},
  };
  for (const KeywordRow& row : rows)
    if (containsAny(message, row.keywords))
      for (const char* suggestion : row.suggestions) out << S(suggestion);
  return out;
}

}  // namespace

SuggestionLimits& suggestionLimits() {
  static SuggestionLimits limits;
  return limits;
}

ChatSuggestionManager& ChatSuggestionManager::instance() {
  static ChatSuggestionManager manager;
  return manager;
}

// Emits nothing when the set is already empty, because publish compares before it stores.
void ChatSuggestionManager::clear() { publish({}, {}); }

void ChatSuggestionManager::publish(QStringList suggestions, QString reply) {
  // An empty list never keeps a reply, so "no suggestions" has one form and the comparison below
  // recognises it whatever reply was passed in.
  if (suggestions.isEmpty()) reply.clear();
  if (suggestions == _current && reply == _reply) return;
  // Both members are stored before the signal, so a slot that reads them sees a list and reply
  // that belong together.
  _current = std::move(suggestions);
  _reply = std::move(reply);
  Q_EMIT changed();
}

// The strings are taken by value because the coroutine may suspend, and references could outlive
// the caller's strings.
QCoro::Task<QStringList> ChatSuggestionManager::generateSuggestions(QString reply, QString userText) {
  // isOpen comes first so that the short circuit avoids reading a preference from a closed store.
  const bool on = platform::Preferences::isOpen() &&
                  platform::Preferences::instance().getBool(QStringLiteral("showFollowUpSuggestions")) == true;
  if (!on) {
    // Switching the feature off also removes what an earlier call had stored.
    clear();
    co_return QStringList();
  }
  try {
    // On by default. When off, the inference manager is not even initialised here and the tables
    // answer directly.
    if (platform::Preferences::instance().getBool(QStringLiteral("llm_suggestions"), true)) {
      auto& inference = InferenceManager::instance();
      auto initializing = inference.initialize();
      co_await std::move(initializing);
      auto resolving = inference.getActiveMode();
      const InferenceMode mode = co_await std::move(resolving);
      auto asking = generateLLMSuggestions(mode, reply, userText);
      // The overall limit covers only the question to the model; initialize and getActiveMode were
      // awaited before it. By default a local request gives up after at most 9 s, so it ends
      // before these 10 s do.
      auto bounded = listWithin(std::move(asking), suggestionLimits().overall);
      QStringList found = co_await std::move(bounded);
      if (!found.isEmpty()) {
        // The list is copied because it is returned as well. The reply is moved only on this path,
        // where it is no longer needed; the fallback below still has to read it.
        publish(found, std::move(reply));
        co_return found;
      }
    }
  } catch (const std::exception&) {
  }
  // Reached when the model path is switched off, found nothing or threw. A reply that matches no
  // table gives an empty list, and publish then clears the previous set.
  QStringList found = patternBasedSuggestions(reply, userText);
  publish(found, std::move(reply));
  co_return found;
}

QCoro::Task<QStringList> ChatSuggestionManager::generateLLMSuggestions(InferenceMode mode, QString reply,
                                                                       QString userText) {
  // Replies under 50 characters give the model too little to work with, so no request is spent on
  // them.
  if (reply.size() < 50) co_return QStringList();
  const QString prompt = buildSuggestionPrompt(reply, userText);
  QString answer;
  try {
    if (mode == InferenceMode::Offline) {
      auto asking = askLocal(prompt);
      answer = co_await std::move(asking);
    } else if (mode == InferenceMode::Cloud) {
      auto asking = askCloud(prompt);
      answer = co_await std::move(asking);
    } else {
      // Takes whatever mode is neither Offline nor Cloud.
      auto asking = askOnlineServer(prompt);
      answer = co_await std::move(asking);
    }
  } catch (...) {
    co_return QStringList();
  }
  if (answer.isEmpty()) co_return QStringList();
  co_return parseSuggestionResponse(answer);
}

QString ChatSuggestionManager::buildSuggestionPrompt(const QString& reply, const QString& userText) {
  // Bounds the prompt: a reply of 500 characters stays whole, one of 501 becomes its first 500
  // plus three dots. The user's message is treated likewise at 100.
  const QString cutReply = reply.size() > 500 ? reply.left(500) + QStringLiteral("...") : reply;
  const QString cutMessage = userText.size() > 100 ? userText.left(100) + QStringLiteral("...") : userText;
  // Taken from kCount so that the number asked for matches the number the parser keeps.
  const QString count = QString::number(kCount);
  return QStringList{QStringLiteral("Suggest ") + count + QStringLiteral(" follow-up questions for this chat:"),
                     QString(),
                     QStringLiteral("User said: \"") + cutMessage + QStringLiteral("\""),
                     QStringLiteral("Assistant said: \"") + cutReply + QStringLiteral("\""),
                     QString(),
                     QStringLiteral("Write ") + count +
                         QStringLiteral(" short questions the user might ask next. One question per line:")}
      .join(QLatin1Char('\n'));
}

QStringList ChatSuggestionManager::parseSuggestionResponse(const QString& answer) {
  QStringList lines = answer.split(QLatin1Char('\n'));
  // Handles several questions on one line: "A? B?" splits into "A", " B" and an empty piece.
  // Splitting removed the question marks, so each piece gets one back, and the last is dropped
  // because it is only what followed the final mark.
  if (lines.size() == 1 && answer.contains(QLatin1Char('?'))) {
    lines = answer.split(QLatin1Char('?'));
    for (QString& piece : lines) piece += QLatin1Char('?');
    lines.removeLast();
  }
  // Strips list numbering, bullets and arrows from the start of a line. This precedes the quote
  // check, which needs the quote at the very front: 1) "Why is it dark?" loses the number first,
  // then the quotes.
  static const QRegularExpression marker(QStringLiteral("^[0-9.\\-*)>\u2022\u2192]+\\s*"));
  QStringList kept;
  for (QString line : lines) {
    line = line.trimmed();
    if (line.isEmpty()) continue;
    line.remove(marker);
    line = line.trimmed();
    // The length test keeps a lone quote mark from counting as both the opening and the closing
    // one.
    if (line.size() >= 2 && ((line.startsWith(QLatin1Char('"')) && line.endsWith(QLatin1Char('"'))) ||
                             (line.startsWith(QLatin1Char('\'')) && line.endsWith(QLatin1Char('\''))))) {
      line = line.mid(1, line.size() - 2).trimmed();
    }
    // Accepts 11 to 149 characters after stripping: "Why is that?" has 12 and stays, "Why so?" has
    // 7 and goes. Introductory lines without a question mark fall out here too.
    if (!line.contains(QLatin1Char('?')) || line.size() < 11 || line.size() > 149 || isFilteredQuestion(line)) continue;
    kept << line;
    // Further questions are ignored. Fewer than kCount is also a valid result: one accepted
    // question is enough to keep generateSuggestions from using the tables.
    if (kept.size() == kCount) break;
  }
  return kept;
}

// Drops filler wherever the phrase occurs in the line. It applies to model answers only; table
// suggestions do not pass through it.
bool ChatSuggestionManager::isFilteredQuestion(const QString& line) {
  return containsAny(line.toLower(),
                     {"what else", "anything else", "is there anything", "do you have any", "can you tell me more",
                      "what do you think", "how about", "would you like", "shall i", "should i continue"});
}

bool ChatSuggestionManager::isGreetingOrIntroduction(const QString& reply, const QString& userText) {
  const QString message = userText.toLower().trimmed();
  for (const QString& opening : greetingOpenings()) {
    // An opening must be the whole message or be followed by a space or comma, so "hi there"
    // counts and "history of Rome" does not.
    if (message == opening || message.startsWith(opening + QLatin1Char(' ')) ||
        message.startsWith(opening + QLatin1Char(',')))
      return true;
  }
  // The reply alone can decide as well, so an assistant describing its abilities counts whatever
  // the user wrote.
  return containsAny(reply.toLower(), {"i can help you with", "i can assist you", "here are some things i can do",
                                       "i'm an ai", "i am an ai", "as an ai", "as a language model", "i'm here to help",
                                       "i am here to help", "how can i help", "what would you like",
                                       "answering questions", "generating text", "summarizing", "translating"});
}

QStringList ChatSuggestionManager::extractKeyTopics(const QString& reply) {
  QStringList topics;
  // The limit of kCount is shared by the three calls below, so bold text has first claim, then
  // quotes, then capitalised names. Rejected and repeated topics use up no place.
  const auto take = [&](const QRegularExpression& pattern, int group, const std::function<bool(const QString&)>& keep) {
    auto it = pattern.globalMatch(reply);
    while (it.hasNext() && topics.size() < kCount) {
      const QString topic = it.next().captured(group);
      if (keep(topic) && !isCommonWord(topic)) appendNew(topics, topic);
    }
  };
  static const QRegularExpression bold(QStringLiteral("\\*\\*([^*]+)\\*\\*"));
  static const QRegularExpression quoted(QStringLiteral("\"([^\"]+)\""));
  // Needs at least two capitalised words in a row, such as "Albert Einstein"; a single one could
  // just be the start of a sentence.
  static const QRegularExpression capitalised(QStringLiteral("\\b[A-Z][a-z]+(?:\\s+[A-Z][a-z]+)+\\b"));
  // Group 1 is the text between the asterisks. Lengths of 4 to 39 pass, and the colon test drops
  // bold labels such as "**Note:**".
  take(bold, 1, [](const QString& t) { return t.size() > 3 && t.size() < 40 && !t.contains(QLatin1Char(':')); });
  take(quoted, 1, [](const QString& t) { return t.size() > 3 && t.size() < 30; });
  take(capitalised, 0, [](const QString& t) { return t.size() >= 6; });
  return topics;
}

// Compares the whole string, ignoring case: "Model" is common, but "Language Model" is not,
// although both of its words are in the set.
bool ChatSuggestionManager::isCommonWord(const QString& word) {
  static const QSet<QString> words = [] {
    QSet<QString> set;
    for (const char* w :
         {// general words
          "the", "this", "that", "these", "those", "here", "there", "what", "when", "where", "which", "who", "how",
          "why", "will", "would", "could", "should", "can", "may", "might", "have", "has", "had", "been", "being",
          "are", "was", "were", "also", "just", "only", "even", "still", "already", "always", "however", "therefore",
          "because", "although", "while", "first", "second", "third", "last", "next", "then", "now", "many", "much",
          "more", "most", "some", "any", "all", "each", "very", "really", "quite", "rather", "pretty", "well", "think",
          "know", "want", "need", "like", "make", "take", "example", "note", "important", "remember", "consider",
          // greeting words
          "hello", "hi", "hey", "greetings", "howdy", "hola", "morning", "afternoon", "evening", "good", "welcome",
          // model and vendor names
          "gemma", "llama", "gpt", "claude", "anthropic", "openai", "google", "mistral", "phi", "qwen", "deepseek",
          "ollama", "chatgpt", "bard", "copilot", "palm", "falcon", "vicuna", "alpaca",
          // assistant vocabulary
          "assistant", "model", "language", "artificial", "intelligence", "machine", "learning", "neural", "network",
          "response", "request", "user", "input", "output", "text", "message", "chat", "conversation", "help", "assist",
          "support", "provide", "information", "answer"})
      set.insert(QString::fromLatin1(w));
    return set;
  }();
  return words.contains(word.toLower());
}

QStringList ChatSuggestionManager::patternBasedSuggestions(const QString& reply, const QString& userText) {
  QStringList list;
  // A greeting always yields at least one prompt. With one or two, the steps below fill up the
  // rest.
  if (isGreetingOrIntroduction(reply, userText)) {
    list << introductionSuggestions(reply.toLower());
    if (list.size() >= kCount) return list.mid(0, kCount);
  }
  for (const QString& suggestion : topicSuggestions(reply)) appendNew(list, suggestion);
  // The reply's topics take precedence; the general patterns are consulted only while fewer than
  // three suggestions have been found.
  if (list.size() < kCount) {
    for (const QString& suggestion : patternSuggestions(reply, userText)) {
      if (list.size() >= 5) break;
      appendNew(list, suggestion);
    }
  }
  // Cuts from the front, so the order of priority is introduction prompts, topics, then patterns.
  QStringList result;
  for (const QString& entry : list) {
    if (result.size() == kCount) break;
    appendNew(result, entry);
  }
  return result;
}

}  // namespace corvelle::app
