/*
 * Drives the planner against a scripted engine and checks both the plan that comes back and what
 * the engine was asked on the way. A plan binds the allowed tools, sends the request, may retry
 * over a smaller routed group when the reply is empty, and then checks, repairs and deduplicates
 * the proposed calls. Whatever goes wrong ends as an escalation with a kind and a readable reason.
 * The later tests call the argument repair directly, with a fixed clock so that relative times
 * have one right answer.
 */
#include "tool_routing/snorrel_tool_planner.h"
#include "tool_routing/snorrel_argument_repair.h"

#include "common/await_result.h"

#include <QTimer>

#include "router_test_support.h"

#include <gtest/gtest.h>

#include <deque>

namespace corvelle::app {
namespace {

using Json = nlohmann::ordered_json;

// A router engine that answers from a script, later on the event loop as the real worker
// does, and records what it was asked.
class ScriptedBackend : public SnorrelBackend {
 public:
  bool available = true;
  // When set, it is handed to the callback of each bind, which is how a refused tool list is
  // reported. Empty means the bind worked.
  std::optional<QString> bindError;
  // One reply is taken from the front per complete(); once none is left, complete() reports the
  // error "no script".
  std::deque<SnorrelResponse> replies;
  // Wins over the scripted replies and leaves them in the queue.
  std::optional<QString> completeError;
  QList<QStringList> boundTools;  // names of each bind, in order
  QStringList facts;
  QStringList queries;
  int resets = 0;

  bool isAvailable() override { return available; }
  void bind(QString f, nlohmann::ordered_json tools, std::function<void(std::optional<QString>)> done) override {
    // Recorded before the outcome is known, so facts and boundTools also hold the binds that fail.
    facts.append(f);
    QStringList names;
    // at() and get() throw if a definition has no top-level text under "name", so a malformed tool
    // list cannot go unnoticed.
    for (const auto& tool : tools) names.append(QString::fromStdString(tool.at("name").get<std::string>()));
    boundTools.append(names);
    // The callback fires only once the event loop runs, after bind() has returned, so the lambda
    // owns the callback and a copy of the error.
    QTimer::singleShot(0, [done = std::move(done), error = bindError] { done(error); });
  }
  void complete(QString query,
                std::function<void(std::optional<SnorrelResponse>, std::optional<QString>)> done) override {
    queries.append(query);
    if (completeError || replies.empty()) {
      QTimer::singleShot(0, [done = std::move(done), error = completeError.value_or(QStringLiteral("no script"))] {
        done(std::nullopt, error);
      });
      return;
    }
    // Copied out before the pop, because the pop destroys the element that front() refers to.
    SnorrelResponse reply = replies.front();
    replies.pop_front();
    QTimer::singleShot(0, [done = std::move(done), reply] { done(reply, std::nullopt); });
  }
  void reset(std::function<void()> done) override {
    ++resets;
    done();  // at once: the planner must cope with both
  }
};

// A list of pairs and not a map, so a test can propose the same tool twice and fix the order of
// the calls.
SnorrelResponse callsOf(std::initializer_list<std::pair<const char*, Json>> calls) {
  SnorrelResponse reply;
  for (const auto& [name, args] : calls) reply.calls.append(SnorrelCall{QString::fromUtf8(name), args});
  return reply;
}

using router_test::list;

// Tuesday 1 September 2026, 18:05 local time.
const QDateTime kNow(QDate(2026, 9, 1), QTime(18, 5, 0));

// The first four are the tools that the retry over the place group is expected to bind, in this
// order. Tests also use the first five of the list as one that is short enough to get no retry.
const QStringList kTwelve =
    list({"get_weather", "get_weather_forecast", "show_on_map", "get_air_quality", "calculator", "web_search",
          "memory_list", "memory_search", "kb_list", "schedule_list", "clipboard_read", "get_battery_status"});

// Builds a new planner for each request, so two plans in one test share only the backend and what
// it has recorded. The planner is a local, so the result must be ready before this returns.
SnorrelPlan planWith(ScriptedBackend& backend, const QStringList& allowed, const QString& request,
                     const QSet<QString>& kbIds = {}) {
  SnorrelToolPlanner planner(backend);
  return test::resultOf(planner.plan(allowed, request, kbIds, kNow));
}

TEST(SnorrelToolPlannerTest, FactsNameTheTurnsInstant) {
  EXPECT_EQ(SnorrelToolPlanner::systemFactsFor(kNow),
            QStringLiteral("date: 2026-09-01 Tue 18:05; locale: en-US; device: phone"));
  // Single-digit months, days and hours are padded: 4 January at 7:03 becomes "2026-01-04" and
  // "07:03", with the weekday as three English letters.
  EXPECT_EQ(SnorrelToolPlanner::systemFactsFor(QDateTime(QDate(2026, 1, 4), QTime(7, 3))),
            QStringLiteral("date: 2026-01-04 Sun 07:03; locale: en-US; device: phone"));
}

// Two reasons to give up before any query: the engine is off, or none of the allowed names is a
// tool the router can be offered. Each has its own escalation kind, so they must not be merged.
TEST(SnorrelToolPlannerTest, EscalatesBeforeAskingWhenNothingCanBeAsked) {
  ScriptedBackend off;
  off.available = false;
  SnorrelPlan plan = planWith(off, kTwelve, QStringLiteral("weather"));
  EXPECT_TRUE(plan.escalate);
  EXPECT_EQ(plan.escalation, SnorrelEscalation::engineUnavailable);
  EXPECT_EQ(plan.reason, QStringLiteral("Snorrel engine unavailable"));

  ScriptedBackend on;
  plan = planWith(on, list({"summarize_file", "nothing_known"}), QStringLiteral("weather"));
  EXPECT_EQ(plan.escalation, SnorrelEscalation::noEligibleTools);
  EXPECT_EQ(plan.reason, QStringLiteral("no Snorrel-eligible tools allowed"));
  EXPECT_TRUE(on.queries.isEmpty());
}

TEST(SnorrelToolPlannerTest, EmptyReplyOverManyToolsRetriesOverTheRoutedGroup) {
  ScriptedBackend backend;
  // The first reply has no calls and still counts as successful, which is what starts the retry;
  // the second answers that retry.
  backend.replies = {SnorrelResponse{}, callsOf({{"get_weather", Json{{"city", "Paris"}}}})};
  const SnorrelPlan plan = planWith(backend, kTwelve, QStringLiteral("weather in Paris"));
  ASSERT_FALSE(plan.escalate) << plan.reason.toStdString();
  ASSERT_EQ(backend.boundTools.size(), 2);
  EXPECT_EQ(backend.boundTools.at(0), kTwelve);
  EXPECT_EQ(backend.boundTools.at(1), list({"get_weather", "get_weather_forecast", "show_on_map", "get_air_quality"}));
  EXPECT_EQ(backend.queries, list({"weather in Paris", "weather in Paris"}));
  // One reset for each of the two requests, so the retry does not build on the state left by the
  // first one.
  EXPECT_EQ(backend.resets, 2);
  // value() gives an empty text when there was no second bind, where at() would stop the whole
  // run. The retry must send the same facts as the first bind.
  EXPECT_EQ(backend.facts.value(1), SnorrelToolPlanner::systemFactsFor(kNow));
  EXPECT_EQ(plan.routeNote, QStringLiteral("retry after empty: routed to place"));
  EXPECT_EQ(plan.offered, backend.boundTools.at(1));
  ASSERT_EQ(plan.calls.size(), 1);
  EXPECT_EQ(plan.calls.at(0).tool, QStringLiteral("get_weather"));
}

TEST(SnorrelToolPlannerTest, EmptyReplyWithoutARouteEscalates) {
  const struct {
    const char* name;
    QStringList allowed;
    QString request;
    // Two binds mean that the retry took place, one that the planner gave up after the first empty
    // reply.
    int binds;
  } cases[] = {
      {"five tools: no retry", kTwelve.mid(0, 5), QStringLiteral("weather in Paris"), 1},
      {"retrieval falls back: no retry", kTwelve, QStringLiteral("is it on"), 1},
      {"retry empty as well", kTwelve, QStringLiteral("weather in Paris"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend backend;
    // Both replies are scripted even where one should do. A retry that ought not to happen then
    // shows up as a second bind and not as a "no script" error.
    backend.replies = {SnorrelResponse{}, SnorrelResponse{}};
    const SnorrelPlan plan = planWith(backend, c.allowed, c.request);
    EXPECT_TRUE(plan.escalate);
    EXPECT_EQ(plan.escalation, SnorrelEscalation::emptyCall);
    EXPECT_EQ(plan.reason, QStringLiteral("Snorrel proposed no call"));
    EXPECT_EQ(backend.boundTools.size(), c.binds);
    EXPECT_EQ(plan.routeNote,
              c.binds == 2 ? QStringLiteral("retry after empty: routed to place") : QStringLiteral("full allowlist"));
    EXPECT_TRUE(plan.calls.isEmpty());
  }
}

// Two kinds are kept apart here. A reply with success false is engineFailure, with the engine's
// own text as the reason or a stock sentence when there is none; an error from bind or complete is
// exception.
TEST(SnorrelToolPlannerTest, EngineFailuresBecomeEscalations) {
  ScriptedBackend failing;
  SnorrelResponse refused;
  refused.success = false;
  failing.replies = {refused};
  SnorrelPlan plan = planWith(failing, kTwelve, QStringLiteral("weather"));
  EXPECT_EQ(plan.escalation, SnorrelEscalation::engineFailure);
  EXPECT_EQ(plan.reason, QStringLiteral("engine reported failure"));
  EXPECT_EQ(plan.routeNote, QStringLiteral("full allowlist"));

  refused.error = QStringLiteral("context full");
  // The first plan used up the only reply, so the queue is filled again for the second one.
  failing.replies = {refused};
  EXPECT_EQ(planWith(failing, kTwelve, QStringLiteral("weather")).reason, QStringLiteral("context full"));

  ScriptedBackend unbound;
  unbound.bindError = QStringLiteral("bad tools");
  plan = planWith(unbound, kTwelve, QStringLiteral("weather"));
  EXPECT_EQ(plan.escalation, SnorrelEscalation::exception);
  EXPECT_EQ(plan.reason, QStringLiteral("bad tools"));
  // The bind failed, so the plan may not claim that any tools were offered or name a route, and no
  // query follows.
  EXPECT_TRUE(plan.offered.isEmpty());
  EXPECT_TRUE(plan.routeNote.isEmpty());
  EXPECT_TRUE(unbound.queries.isEmpty());

  ScriptedBackend broken;
  broken.completeError = QStringLiteral("worker stopped");
  EXPECT_EQ(planWith(broken, kTwelve, QStringLiteral("weather")).escalation, SnorrelEscalation::exception);
}

// Five proposed calls become four. "Paris." and " paris" both reduce to city=paris in the call
// key, so the second is dropped and the first stays with its own spelling. The remaining three
// each show a different treatment: a time resolved, a text left to be composed, an unknown id
// removed.
TEST(SnorrelToolPlannerTest, CallsAreCheckedRepairedAndDeduplicated) {
  ScriptedBackend backend;
  SnorrelResponse reply = callsOf({{"get_weather", Json{{"city", "Paris."}}},
                                   {"get_weather", Json{{"city", " paris"}}},
                                   {"schedule_reminder", Json{{"text", "call"}, {"whenIso", "tomorrow at 7pm"}}},
                                   {"send_email", Json{{"to", "a@b.c"}}},
                                   {"kb_search", Json{{"kb_id", "ghost"}, {"query", "tax"}}}});
  reply.confidence = 0.75;
  reply.ungrounded = list({"city"});
  backend.replies = {reply};
  const QStringList allowed = list({"get_weather", "schedule_reminder", "send_email", "kb_search"});
  const SnorrelPlan plan = planWith(backend, allowed, QStringLiteral("weather"), {QStringLiteral("kb1")});
  ASSERT_FALSE(plan.escalate) << plan.reason.toStdString();
  ASSERT_EQ(plan.calls.size(), 4);
  EXPECT_EQ(plan.calls.at(0).arguments, (Json{{"city", "Paris."}}));
  // Tomorrow counted from Tuesday 1 September is the 2nd, and 7pm is 19:00.
  EXPECT_EQ(plan.calls.at(1).arguments.at("whenIso"), "2026-09-02T19:00:00.000");
  // The email was proposed without a body, so the plan names that argument as one still to be
  // written; the weather call needs none.
  EXPECT_EQ(plan.calls.at(2).composedArg, QStringLiteral("body"));
  EXPECT_EQ(plan.calls.at(0).composedArg, std::nullopt);
  // "ghost" is not among the known ids, which hold only "kb1". The argument goes but the call
  // stays.
  EXPECT_FALSE(plan.calls.at(3).arguments.contains("kb_id"));
  EXPECT_EQ(plan.confidence, 0.75);
  EXPECT_EQ(plan.ungrounded, list({"city"}));
  EXPECT_EQ(plan.offered, allowed);
  EXPECT_EQ(plan.routeNote, QStringLiteral("full allowlist"));
}

// One bad call discards the whole plan: the weather call for Oslo is fine by itself and still must
// not come back. Running the good half would act on a plan that was only partly understood.
TEST(SnorrelToolPlannerTest, AnUnallowedToolOrFailedRepairDropsThePlan) {
  ScriptedBackend backend;
  backend.replies = {callsOf({{"get_weather", Json{{"city", "Oslo"}}}, {"read_file", Json{{"path", "/etc/passwd"}}}})};
  SnorrelPlan plan = planWith(backend, list({"get_weather", "web_search"}), QStringLiteral("weather"));
  EXPECT_EQ(plan.escalation, SnorrelEscalation::unallowedTool);
  EXPECT_EQ(plan.reason, QStringLiteral("Snorrel chose \"read_file\", which this turn may not call"));
  EXPECT_TRUE(plan.calls.isEmpty());

  backend.replies = {callsOf({{"schedule_reminder", Json{{"text", "x"}, {"whenIso", "25:70"}}}})};
  plan = planWith(backend, list({"schedule_reminder"}), QStringLiteral("remind me at 25:70"));
  EXPECT_EQ(plan.escalation, SnorrelEscalation::repairFailed);
  EXPECT_EQ(plan.reason, QStringLiteral("could not resolve schedule_reminder.whenIso from \"25:70\""));
  EXPECT_TRUE(plan.calls.isEmpty());
}

TEST(SnorrelToolPlannerTest, CallKeyIgnoresCaseBlanksAndTrailingPunctuation) {
  // Arguments are sorted by name, so "a" comes first although "b" was given first. The text "
  // Paris. " loses its blanks, its full stop and its capital, while the number 3 is written as it
  // is.
  EXPECT_EQ(SnorrelToolPlanner::callKey(QStringLiteral("t"), Json{{"b", " Paris. "}, {"a", 3}}),
            QStringLiteral("t(a=3,b=paris)"));
  EXPECT_EQ(SnorrelToolPlanner::callKey(QStringLiteral("t"), Json::object()), QStringLiteral("t()"));
}

// Words without a clock time get a fixed hour: "tomorrow" means 12:00, "tonight" 20:00 and a
// weekday 09:00. Durations keep the current time of day, so "in 90 mins" from 18:05 is 19:35.
// "today at 12am" stays on today's date although that moment has passed.
TEST(SnorrelArgumentRepairTest, ResolvesSpokenAndWrittenTimes) {
  // 4 September 2026 is itself a Friday, so "friday" must mean the one a week later, the 11th.
  const QDateTime friday(QDate(2026, 9, 4), QTime(10, 0));
  // A bare clock time means its next occurrence. At 9:00, "8:15" has passed and moves to the 2nd,
  // while "10:15" is still to come on the 1st.
  const QDateTime nine(QDate(2026, 9, 1), QTime(9, 0));
  const struct {
    const char* text;
    QDateTime now;
    // Empty means that the text must be refused and not guessed at, as with hour 25, minute 75,
    // "13pm" or a count of days too large for a date.
    std::optional<QString> expected;
  } cases[] = {
      {"tomorrow at 7pm", kNow, QStringLiteral("2026-09-02T19:00:00.000")},
      {"tomorrow", kNow, QStringLiteral("2026-09-02T12:00:00.000")},
      {"in 2 hours", kNow, QStringLiteral("2026-09-01T20:05:00.000")},
      {"in 90 mins", kNow, QStringLiteral("2026-09-01T19:35:00.000")},
      {"In 3 days", kNow, QStringLiteral("2026-09-04T18:05:00.000")},
      {"tonight", kNow, QStringLiteral("2026-09-01T20:00:00.000")},
      {"today at 12am", kNow, QStringLiteral("2026-09-01T00:00:00.000")},
      {"friday", friday, QStringLiteral("2026-09-11T09:00:00.000")},
      {"Monday 7:30 pm", kNow, QStringLiteral("2026-09-07T19:30:00.000")},
      {"8:15", nine, QStringLiteral("2026-09-02T08:15:00.000")},
      {"10:15", nine, QStringLiteral("2026-09-01T10:15:00.000")},
      {"12pm", nine, QStringLiteral("2026-09-01T12:00:00.000")},
      {"2026-09-02T18:00:00+02:00", kNow, QStringLiteral("2026-09-02T18:00:00+02:00")},
      {"2026-09-02 18:00", kNow, QStringLiteral("2026-09-02T18:00:00.000")},
      {"2026-09-02", kNow, QStringLiteral("2026-09-02T00:00:00.000")},
      {"20260902", kNow, QStringLiteral("2026-09-02T00:00:00.000")},
      {"2026-09-02 18:00Z", kNow, QStringLiteral("2026-09-02T18:00:00.000Z")},
      {"2026-09-02 18:00+02:00", kNow, QStringLiteral("2026-09-02T16:00:00.000Z")},
      {"next month", kNow, std::nullopt},
      {"25:70", kNow, std::nullopt},
      {"tomorrow at 25:70", kNow, std::nullopt},
      {"13pm", kNow, std::nullopt},
      {"today at 9:75 am", kNow, std::nullopt},
      {"2026-09-02 25:70", kNow, std::nullopt},
      {"in 99999999999999 days", kNow, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Texts are compared exactly. A complete ISO instant comes back unchanged with its offset,
    // while "2026-09-02 18:00+02:00" is rewritten in UTC as 16:00 with a "Z".
    EXPECT_EQ(SnorrelArgumentRepair::resolveInstant(QString::fromUtf8(c.text), c.now), c.expected);
  }
}

TEST(SnorrelArgumentRepairTest, RepairsTimesAndUnknownKnowledgeBaseIds) {
  // Only "start" needs work here. The empty "end" and the number in "due" must pass through
  // untouched and must not count as failures.
  const Json args{{"start", "tomorrow"}, {"end", ""}, {"due", 5}, {"kb_id", "ghost"}, {"title", "x"}};
  RepairResult r = SnorrelArgumentRepair::repair(args, {}, kNow, QStringLiteral("create_calendar_event"));
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.arguments.at("start"), "2026-09-02T12:00:00.000");
  EXPECT_EQ(r.arguments.at("end"), "");
  EXPECT_EQ(r.arguments.at("due"), 5);
  EXPECT_EQ(r.arguments.at("kb_id"), "ghost");  // no known ids: kept
  // Once at least one id is known, an id outside the set is dropped; with an empty set there is
  // nothing to judge it by.
  r = SnorrelArgumentRepair::repair(args, {QStringLiteral("kb1")}, kNow, QStringLiteral("create_calendar_event"));
  EXPECT_FALSE(r.arguments.contains("kb_id"));
  r = SnorrelArgumentRepair::repair(args, {QStringLiteral("ghost")}, kNow, QStringLiteral("t"));
  EXPECT_EQ(r.arguments.at("kb_id"), "ghost");

  r = SnorrelArgumentRepair::repair(Json{{"due", "next month"}}, {}, kNow, QStringLiteral("t"));
  EXPECT_TRUE(r.failed);
  // The reason names tool, argument and original text, here "t", "due" and "next month", so that
  // it can be understood without the call.
  EXPECT_EQ(r.reason, QStringLiteral("could not resolve t.due from \"next month\""));
}

}  // namespace
}  // namespace corvelle::app
