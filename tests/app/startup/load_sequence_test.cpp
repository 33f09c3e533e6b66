/*
 * Runs the start-up load at three levels: small hand-made groups passed to runLoadSequence, the
 * real groups of an AuthGate on a temporary home, and the app binary as a child process. The
 * hand-made steps log themselves as they run, so the log can be held against the ran, failed and
 * timedOut lists of the LoadReport. The gate tests reset the session, point session().sharedPrefs
 * at the Preferences singleton and store their data before they construct the gate. After show()
 * they poll loadReport() until it has a value. Session and persona state is shared by the whole
 * process, so these tests reset it again at their end.
 */
#include "startup/load_sequence.h"
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "personas/persona_manager.h"
#include "platform/preferences.h"
#include "shell/main_app.h"
#include "startup/auth_gate.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::runTask;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace {

// Logs before it throws, so a failing step appears in the log but not in the report's ran list.
// The log is held by reference and must outlive the step; the name and the flag are copied.
LoadStep recording(QStringList& log, const QString& name, bool fails = false) {
  // Captures live in the lambda stored in the LoadStep, not in the coroutine's frame, so the step
  // has to stay alive while its task runs.
  return LoadStep{name, [&log, name, fails]() -> QCoro::Task<> {
                    log << name;
                    if (fails) throw std::runtime_error("broken");
                    // This is what makes the lambda a coroutine; without it the body would be a
                    // plain function that returns no task.
                    co_return;
                  }};
}

}  // namespace

// With b throwing in group two, c is skipped and group three still runs, which gives the log a, b,
// d.
TEST(LoadSequence, AFailingStepSkipsOnlyTheRestOfItsGroup) {
  QStringList log;
  QList<LoadGroup> groups = {
      {QStringLiteral("one"), {recording(log, QStringLiteral("a"))}},
      {QStringLiteral("two"), {recording(log, QStringLiteral("b"), true), recording(log, QStringLiteral("c"))}},
      {QStringLiteral("three"), {recording(log, QStringLiteral("d"))}},
  };
  LoadReport report;
  // The lambda captures nothing. Parameters are copied into the coroutine's frame, while captures
  // would sit in a temporary closure that may be gone when the coroutine resumes.
  ASSERT_TRUE(runTask([](QList<LoadGroup> g, LoadReport* out) -> QCoro::Task<> {
    *out = co_await runLoadSequence(g, {});
  }(groups, &report)));
  EXPECT_EQ(log, QStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("d")}));
  EXPECT_EQ(report.ran, QStringList({QStringLiteral("a"), QStringLiteral("d")}));
  // The skipped step c is in neither list: failed names the step that threw, not those that were
  // held back by it.
  EXPECT_EQ(report.failed, QStringList({QStringLiteral("b")}));
}

TEST(LoadSequence, AHungStepHoldsUpOnlyItsOwnGroup) {
  QStringList log;
  // A step that never finishes: its limit passes and the load goes on with the next group.
  LoadStep hung{QStringLiteral("hung"),
                [&log]() -> QCoro::Task<> {
                  log << QStringLiteral("hung");
                  // An hour is far beyond the 20 ms limit given below, so the step can end by its
                  // limit alone.
                  co_await QCoro::sleepFor(std::chrono::hours(1));
                },
                std::chrono::milliseconds(20)};
  QList<LoadGroup> groups = {
      {QStringLiteral("one"), {hung, recording(log, QStringLiteral("skipped"))}},
      {QStringLiteral("two"), {recording(log, QStringLiteral("after"))}},
  };
  LoadReport report;
  ASSERT_TRUE(runTask([](QList<LoadGroup> g, LoadReport* out) -> QCoro::Task<> {
    *out = co_await runLoadSequence(g, {});
  }(groups, &report)));
  EXPECT_EQ(log, QStringList({QStringLiteral("hung"), QStringLiteral("after")}));
  EXPECT_EQ(report.failed, QStringList({QStringLiteral("hung")}));
  // A step that ran out of time is listed twice, under failed and under timedOut. The step behind
  // it in the same group is in no list and not in the log.
  EXPECT_EQ(report.timedOut, QStringList({QStringLiteral("hung")}));
  EXPECT_EQ(report.ran, QStringList({QStringLiteral("after")}));
}

// Pins the relative order of the real steps. Other steps may stand between the listed ones.
TEST(LoadSequence, StepsRunInTheRootsOrder) {
  TempHome home;
  resetSessionForTesting();
  session().sharedPrefs = &Preferences::instance();
  AuthGate gate;
  QStringList names;
  // Flattens the groups into one list of names; this loop reads the steps without running them.
  for (const auto& group : gate.loadGroups())
    for (const auto& step : group.steps) names << step.name;
  // Timestamps, then the credentials and the server, then the tools; the chat store's tags,
  // branches and feedback only after the credentials; the scheduled prompts after feedback.
  const QStringList order = {QStringLiteral("preferences"),
                             QStringLiteral("chat timestamps"),
                             QStringLiteral("credential store"),
                             QStringLiteral("server profiles"),
                             QStringLiteral("tools"),
                             QStringLiteral("review"),
                             QStringLiteral("runtimes"),
                             QStringLiteral("engine back-end information"),
                             QStringLiteral("personas"),
                             QStringLiteral("remote flags"),
                             QStringLiteral("connectivity"),
                             QStringLiteral("chat store"),
                             QStringLiteral("scheduled prompts")};
  // Starting at -1 also catches a missing name: indexOf gives -1 for it, and -1 is not greater
  // than any value last can hold.
  qsizetype last = -1;
  for (const auto& name : order) {
    const qsizetype at = names.indexOf(name);
    EXPECT_GT(at, last) << name.toStdString();
    last = at;
  }
  // This step has to exist, but its place in the order is left open.
  EXPECT_TRUE(names.contains(QStringLiteral("page context")));
  resetSessionForTesting();
}

// Values outside 0 to 3 take the nearest end: -1 reads as online and 7 as cloud.
TEST(LoadSequence, InferenceModeNamesAreClamped) {
  struct Case {
    qint64 stored;
    const char* name;
  } cases[] = {{-1, "online"}, {0, "online"}, {1, "offline"}, {2, "auto"}, {3, "cloud"}, {7, "cloud"}};
  for (const auto& c : cases) EXPECT_EQ(inferenceModeAnalyticsName(c.stored), QString::fromLatin1(c.name)) << c.stored;
}

TEST(LoadSequence, ChatTimestampsGetTheFallbackOnlyWhereUnreadable) {
  TempHome home;
  auto& prefs = Preferences::instance();
  const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-10T12:00:00"), Qt::ISODate);
  // In order: no date, text that is no date, a number, a good date, and an element that is not
  // JSON. The first two are to be filled in, the other three left as they are.
  const QStringList chats = {
      QStringLiteral(R"({"uuid":"1"})"),
      QStringLiteral(R"({"uuid":"2","createdAt":"not a date"})"),
      QStringLiteral(R"({"uuid":"3","createdAt":12345})"),
      QStringLiteral(R"({"uuid":"4","createdAt":"2026-01-01T10:00:00.000"})"),
      QStringLiteral("not json"),
  };
  prefs.setStringList(QStringLiteral("chats"), chats);
  migrateChatTimestamps(prefs, now);
  const QStringList after = *prefs.getStringList(QStringLiteral("chats"));
  ASSERT_EQ(after.size(), 5);
  // One day before now, written with milliseconds. Passing now in keeps the expected text
  // independent of the clock.
  const QString fallback = now.addSecs(-86400).toString(Qt::ISODateWithMs);
  for (int i : {0, 1}) {
    auto chat = nlohmann::json::parse(after[i].toStdString());
    EXPECT_EQ(QString::fromStdString(chat["createdAt"].get<std::string>()), fallback);
  }
  // Compared as whole strings, so an entry that needs no date is not even parsed and written out
  // in another form.
  EXPECT_EQ(after[2], chats[2]);
  EXPECT_EQ(after[3], chats[3]);
  EXPECT_EQ(after[4], chats[4]);

  // Nothing to change: the list is not written again.
  // Dated back an hour, so that any write shows whatever the file system's time resolution.
  const QDateTime modified = QDateTime::currentDateTime().addSecs(-3600);
  {
    // ReadWrite keeps the contents, where WriteOnly would cut the file to nothing. Qt sets a file
    // time only on an open file.
    QFile file(prefs.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
  }
  // The first pass gave entries 0 and 1 a readable date, so this second pass finds nothing to fill
  // in.
  migrateChatTimestamps(prefs, now);
  EXPECT_EQ(QFileInfo(prefs.filePath()).lastModified().toSecsSinceEpoch(), modified.toSecsSinceEpoch());
}

namespace {

// The model's name and the persona's emoji as the window is shown: its first frame, whenever it
// comes, shows at least that (the start-up after it may already have changed them).
std::string shown(const QLabel* name, const QLabel* emoji) {
  return (name->text() + QLatin1Char(' ') + emoji->text()).toStdString();
}

// Keeps what the two labels say at the first show of the watched widget. Both pointers must be set
// before that show.
class FirstFrameOfTheTitle : public QObject {
 public:
  QLabel* name = nullptr;
  QLabel* emoji = nullptr;
  std::optional<std::string> seen;  // the name, a space and the emoji
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A filter gets the event ahead of the widget's own handler, so the text is taken before
    // anything that handler starts. The check on seen keeps a later show from replacing it.
    if (event->type() == QEvent::Show && !seen) seen = shown(name, emoji);
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

// A stored model and a stored custom persona are in the first frame already, and stay once
// the load has read everything else.
TEST(LoadSequence, TheFirstFrameShowsTheStoredModelAndPersona) {
  TempHome home;
  resetSessionForTesting();
  PersonaManager::resetForTesting();
  auto& prefs = Preferences::instance();
  session().sharedPrefs = &prefs;
  // The store holds an array of JSON texts, not of objects, hence the dump() of the persona before
  // it goes into the array.
  const auto owl = nlohmann::ordered_json{{"id", "owl"},           {"name", "Night Owl"}, {"description", "d"},
                                          {"emoji", "\U0001F989"}, {"systemPrompt", "p"}, {"isCustom", true}};
  prefs.setJson(QString::fromLatin1(PersonaManager::kCustomKey), nlohmann::ordered_json::array({owl.dump()}));
  prefs.setString(QString::fromLatin1(PersonaManager::kActiveKey), QStringLiteral("owl"));
  prefs.setString(QStringLiteral("model"), QStringLiteral("llama3.2:3b"));
  // Built after the values are stored, since the labels are to be right at the first show, before
  // the load has finished.
  AuthGate gate;
  FirstFrameOfTheTitle first;
  first.name = gate.findChild<QLabel*>(QStringLiteral("modelSelectorLabel"));
  first.emoji = gate.findChild<QLabel*>(QStringLiteral("personaIndicatorEmoji"));
  ASSERT_NE(first.name, nullptr);
  ASSERT_NE(first.emoji, nullptr);
  // The filter has to be in place before show(). It is declared after the gate and destroyed
  // first; Qt drops a destroyed filter by itself.
  gate.installEventFilter(&first);
  gate.resize(1200, 800);
  gate.show();
  ASSERT_TRUE(waitUntil([&first]() { return first.seen.has_value(); }));
  // The stored name llama3.2:3b is shown without the part from the colon on.
  const std::string stored = "llama3.2 \U0001F989";
  EXPECT_EQ(*first.seen, stored);
  ASSERT_TRUE(waitUntil([&gate]() { return gate.loadReport().has_value(); }));
  EXPECT_EQ(shown(first.name, first.emoji), stored);
  PersonaManager::resetForTesting();
  resetSessionForTesting();
}

TEST(LoadSequence, ABadStoredValueIsSaidOnceAndTheRestStillStarts) {
  TempHome home;
  resetSessionForTesting();
  auto& prefs = Preferences::instance();
  session().sharedPrefs = &prefs;
  // A number where a list is expected makes the chat timestamps step fail, and the report is to
  // name that step alone.
  prefs.setInt(QStringLiteral("chats"), 5);  // not a list
  prefs.setBool(QStringLiteral("welcomeFinished"), true);
  AuthGate gate;
  gate.resize(1200, 800);
  gate.show();
  ASSERT_TRUE(waitUntil([&gate]() { return gate.loadReport().has_value(); }));
  const auto& report = *gate.loadReport();
  EXPECT_EQ(report.failed, QStringList({QStringLiteral("chat timestamps")}));
  // A missing runtimes step has index -1 and fails the first comparison; a missing engine step
  // fails the second.
  const int runtimes = report.ran.indexOf(QStringLiteral("runtimes"));
  EXPECT_GT(runtimes, report.ran.indexOf(QStringLiteral("credential store")));
  EXPECT_LT(runtimes, report.ran.indexOf(QStringLiteral("engine back-end information")));
  EXPECT_TRUE(report.ran.contains(QStringLiteral("connectivity")));
  EXPECT_FALSE(RuntimeRegistry::instance().runtimes().isEmpty());
  auto* bar = gate.findChild<QLabel*>(QStringLiteral("snackBarText"));
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->text().contains(QStringLiteral("chat timestamps")));
  EXPECT_NE(gate.mainScreen(), nullptr);
  resetSessionForTesting();
}

TEST(AppProcess, StartsShowsTheFrameAndQuits) {
  TempHome home;
  QProcess app;
  // Starts from the current environment, so library paths and the like reach the child, then adds
  // the two overrides.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("CORVELLE_HOME"), home.path());
  app.setProcessEnvironment(env);
  // Merges standard error into standard output, so the awaited line is found whichever of the two
  // it is written to.
  app.setProcessChannelMode(QProcess::MergedChannels);
  QByteArray output;
  QObject::connect(&app, &QProcess::readyRead, &app, [&]() { output += app.readAll(); });
  app.start(QStringLiteral(CORVELLE_APP_BINARY), {});
  ASSERT_TRUE(app.waitForStarted(10000));
  ASSERT_TRUE(waitUntil([&output]() { return output.contains("Corvelle: window shown"); }, 30000))
      << output.toStdString();
  app.terminate();  // SIGTERM ends the event loop like closing the window
  ASSERT_TRUE(app.waitForFinished(15000));
  // A process killed by an unhandled SIGTERM would be reported as CrashExit, so this shows that
  // the app caught the signal and left by itself.
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
}
