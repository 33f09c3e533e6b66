/*
 * Checks how analytics events, error fingerprints and hook verdicts are built, and that the
 * analytics facade stays silent when it was initialised with no back end. The first four tests are
 * table-like checks on functions that take plain values and return a result, so they need no
 * set-up. The last test works on process-wide state: the facade singleton and the installed
 * CloudBackend pointer. It resets both around its run, and a recording back end shows whether a
 * call got through.
 */
#include "telemetry/analytics_events.h"
#include "cloud_services/cloud_backend.h"
#include "common/temp_home.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

using namespace corvelle::app;
namespace ev = corvelle::app::analytics_events;

namespace {

// Joins name and parameters into one line so a single comparison covers both. Key order and JSON
// type count too: "12" in quotes differs from 12, and file_type must come before file_size_kb
// although the alphabet says otherwise.
std::string dump(const AnalyticsEvent& e) { return e.name.toStdString() + " " + e.params.dump(); }

}  // namespace

// The argument order of a builder is not the key order of its output: localModelInferenceFailed
// takes the error text first but writes it last. A missing value has two outcomes. A missing model
// name becomes "unknown", while a missing runtime or size, or free memory of 0, drops the key.
// Booleans also differ by event: success is the number 1, is_new is "yes", is_builtin is "false".
// The voice note rows sit on the bucket edges, so 29 is under_30s, 30 and 119 are 30s_2m, 120 is
// 2m_10m and 600 is already over_10m.
TEST(AnalyticsEvents, ParameterBuildersFollowTheCatalogue) {
  const QString long250(250, QLatin1Char('e'));
  // The prefix has 10 characters and the filler 290, which makes 300, well past the limit of 200.
  const QString url300 = QStringLiteral("https://x/") + QString(290, QLatin1Char('u'));
  // Stands for a rate that cannot be computed; the messageReceived row expects it to come out as
  // "0", since JSON has no NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    AnalyticsEvent event;
    // Takes three forms: a full line ending in '}' is compared exactly, a line that stops earlier
    // is only a prefix, and nullptr leaves the row to the length checks after the loop.
    const char* expected;
  } cases[] = {
      // Cuts: error texts to 100, URLs to 200, short texts whole.
      {ev::localModelInferenceFailed(long250, QStringLiteral("StateError"), std::nullopt),
       R"(local_model_inference_failed {"model_name":"unknown","error_type":"StateError","error_message":")"},
      {ev::localModelInferenceFailed(QString(40, QLatin1Char('s')), QStringLiteral("E"), QStringLiteral("m")),
       R"(local_model_inference_failed {"model_name":"m","error_type":"E","error_message":"ssssssssssssssssssssssssssssssssssssssss"})"},
      {ev::customModelUrlDownloadStarted(QStringLiteral("f.gguf"), url300), nullptr},
      // Rounding: 1.5 MB rounds away from zero; kilobytes likewise; a rate that is not finite is 0.
      {ev::localModelDownloadStarted(QStringLiteral("m"), 1572864),
       R"(local_model_download_start {"model_name":"m","size_mb":2})"},
      {ev::ragDocumentAdded(1536, QStringLiteral("pdf")), R"(rag_document_added {"file_type":"pdf","file_size_kb":2})"},
      {ev::messageReceived(0, std::nullopt, QStringLiteral("offline"), 12, nan),
       R"(message_received {"model_type":"offline","model_name":"unknown","response_tokens":"12","tokens_per_second":"0","duration_ms":"0"})"},
      {ev::localInferencePerformance(2048, 0, QStringLiteral("m"), 10, 20, 41.6, 24.5, 4, 900, 120),
       R"(local_inference_performance {"model_name":"m","context_size":2048,"threads":4,"gpu_layers":0,"prompt_tokens":10,"response_tokens":20,"tokens_per_second":"25","ttft_ms":"120","total_duration_ms":"900","ms_per_token":"42"})"},
      // Buckets.
      {ev::voiceNoteRecorded(29, QStringLiteral("transcribed")),
       R"(voice_note_recorded {"duration_bucket":"under_30s","outcome":"transcribed"})"},
      {ev::voiceNoteRecorded(30, QStringLiteral("no_speech")),
       R"(voice_note_recorded {"duration_bucket":"30s_2m","outcome":"no_speech"})"},
      {ev::voiceNoteRecorded(119, QStringLiteral("x")),
       R"(voice_note_recorded {"duration_bucket":"30s_2m","outcome":"x"})"},
      {ev::voiceNoteRecorded(120, QStringLiteral("x")),
       R"(voice_note_recorded {"duration_bucket":"2m_10m","outcome":"x"})"},
      {ev::voiceNoteRecorded(600, QStringLiteral("x")),
       R"(voice_note_recorded {"duration_bucket":"over_10m","outcome":"x"})"},
      {ev::codeExport(1), R"(code_export {"kind":"file","file_count":"1"})"},
      {ev::codeExport(2), R"(code_export {"kind":"zip","file_count":"2_5"})"},
      {ev::codeExport(6), R"(code_export {"kind":"zip","file_count":"6_plus"})"},
      // Optional parameters and yes/no forms.
      {ev::localModelLoaded(std::nullopt, 4096, 0, 850, std::nullopt, std::nullopt, 8),
       R"(local_model_loaded {"model_name":"unknown","loading_duration_ms":850,"context_size":4096,"threads":8,"gpu_layers":0})"},
      {ev::localModelLoaded(QStringLiteral("q"), 4096, 2, 850, 512, QStringLiteral("tamsel"), 8),
       R"(local_model_loaded {"model_name":"q","runtime":"tamsel","loading_duration_ms":850,"model_size_mb":"512","context_size":4096,"threads":8,"gpu_layers":2})"},
      {ev::localModelNativeCrash(0, QStringLiteral("m"), QStringLiteral("load")),
       R"(local_model_native_crash {"model_name":"m","error_reason":"native_kill_during_load"})"},
      {ev::localModelNativeCrash(2048, QStringLiteral("m"), QStringLiteral("load")),
       R"(local_model_native_crash {"model_name":"m","error_reason":"native_kill_during_load","available_memory_mb":"2048"})"},
      {ev::toolExecuted(true, QStringLiteral("calc")), R"(tool_executed {"tool_name":"calc","success":1})"},
      {ev::agentTaskComplete(std::nullopt, 3, QStringLiteral("done"), QStringLiteral("chat"), 7),
       R"(agent_task_complete {"source":"chat","outcome":"done","step_count":7,"criteria_total":3})"},
      {ev::wikiPageSaved(true), R"(wiki_page_saved {"is_new":"yes"})"},
      {ev::characterChatStarted(QStringLiteral("c1"), false),
       R"(character_chat_started {"character_id":"c1","is_builtin":"false"})"},
      {ev::customModelValidationFailed(std::nullopt, QStringLiteral("f")),
       R"(custom_model_validation_failed {"file_name":"f","error_reason":"Unknown error"})"},
      {ev::appUpdate(std::nullopt, QStringLiteral("1.2.0")),
       R"(app_version_updated {"previous_version":"0.0.0","current_version":"1.2.0"})"},
      {ev::hfBookmarkToggled(false, QStringLiteral("org/model")),
       R"(hf_bookmark_toggled {"model_id":"org/model","action":"unbookmarked"})"},
      {ev::signIn(QStringLiteral("email_register")), R"(login {"method":"email_register"})"},
  };
  for (const auto& c : cases) {
    const std::string got = dump(c.event);
    // Has to come before the next test, because building a std::string from a null pointer is
    // undefined behaviour.
    if (c.expected == nullptr) continue;
    // The first row stops right after the opening quote of error_message, so its last character is
    // '"' and it counts as a prefix. A new row that should match in full must therefore end in
    // '}'.
    if (std::string(c.expected).back() != '}') {
      // A cut: the expected prefix followed by exactly the cut text.
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
      // An exact comparison would fail here, as the expected text lacks the cut message and the
      // closing brace.
      continue;
    }
    EXPECT_EQ(got, c.expected);
  }
  // The loop matched only what precedes the message, so the length is checked here: 250 characters
  // in, 100 out. The text is ASCII, so bytes in the std::string equal characters.
  EXPECT_EQ(ev::localModelInferenceFailed(long250, QStringLiteral("E"), std::nullopt)
                .params["error_message"]
                .get<std::string>()
                .size(),
            100u);
  const auto url = ev::customModelUrlDownloadStarted(QStringLiteral("f"), url300).params["url"].get<std::string>();
  EXPECT_EQ(url.size(), 200u);
  // The failure event must apply the same URL limit as the start event, and it replaces the absent
  // file name with "unknown".
  const auto failed = ev::customModelUrlDownloadFailed(QStringLiteral("x"), std::nullopt, url300).params;
  EXPECT_EQ(failed["url"].get<std::string>().size(), 200u);
  EXPECT_EQ(failed["file_name"], "unknown");
}

// Lengths are in UTF-16 units. The emoji takes units 100 and 101 after 99 letters, so a limit of
// 100 would keep only its first half; the cut steps back to 99 instead. A limit of 101 takes in
// the whole pair and loses nothing.
TEST(AnalyticsEvents, CutNeverSplitsASurrogatePair) {
  const QString text = QString(99, QLatin1Char('a')) + QString::fromUtf8("😀") + QStringLiteral("tail");
  EXPECT_EQ(ev::cut(text, 100).size(), 99);
  EXPECT_EQ(ev::cut(text, 101).size(), 101);
}

// A fingerprint holds at most three parts joined by '|'. A status passed in goes first and uses up
// a place, so 429 leaves room for two of the three error names. A status found only in the text
// goes last, as in the 404 row. Texts without such names fall back to a keyword, with "canceled"
// normalised to "cancelled", or to "none".
TEST(AnalyticsErrors, FingerprintsAndDiagnosticKeys) {
  struct Case {
    QString text;
    std::optional<int> status;
    QString expected;
  } cases[] = {
      {QStringLiteral("UploadFailedException: connection refused"), std::nullopt,
       QStringLiteral("UploadFailedException")},
      {QStringLiteral("UploadFailedException: connection refused"), 503, QStringLiteral("503|UploadFailedException")},
      {QStringLiteral("AaaException BbbException CccError DddException EeeError"), std::nullopt,
       QStringLiteral("AaaException|BbbException|CccError")},
      {QStringLiteral("AaaException BbbException CccError"), 429, QStringLiteral("429|AaaException|BbbException")},
      {QStringLiteral("HTTP 404 NotFoundError [storage/object-not-found]"), std::nullopt,
       QStringLiteral("NotFoundError|storage/object-not-found|404")},
      {QStringLiteral("Connection timed out"), std::nullopt, QStringLiteral("timed_out")},
      {QStringLiteral("Operation canceled"), std::nullopt, QStringLiteral("cancelled")},
      {QStringLiteral("something odd"), std::nullopt, QStringLiteral("none")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(analytics_errors::errorReasonFingerprint(c.text, c.status), c.expected) << c.text.toStdString();

  // The empty second argument must produce no pair at all, which is why three inputs give two
  // keys. The 5000-character stack is shortened to its first 1024.
  const auto keys =
      analytics_errors::errorDiagnosticKeys(QStringLiteral("building"), QString(), QString(5000, QLatin1Char('s')));
  // Stops the test on a wrong count, since the lines below index the list directly.
  ASSERT_EQ(keys.size(), 2);
  EXPECT_EQ(keys[0].first, QStringLiteral("err_context"));
  EXPECT_EQ(keys[1].first, QStringLiteral("err_stack_head"));
  EXPECT_EQ(keys[1].second.size(), 1024);
}

TEST(AnalyticsErrors, HookVerdicts) {
  using analytics_errors::ErrorReport;
  // The kind is Timeout on purpose: the expected reason shows that the overflow text is matched
  // ahead of the time-out rule.
  ErrorReport overflow{ErrorReport::Kind::Timeout, QStringLiteral("A box overflowed by 3 pixels"), {}, {}, {}, {}};
  EXPECT_EQ(analytics_errors::frameworkErrorVerdict(overflow).reason, QStringLiteral("Layout overflow (non-fatal)"));
  // The code is compared with its case: "CANCELLED" remains fatal, and only the lower-case
  // spelling below is treated as harmless.
  ErrorReport upper{
      ErrorReport::Kind::PlatformChannel, QStringLiteral("channel"), QStringLiteral("CANCELLED"), {}, {}, {}};
  EXPECT_TRUE(analytics_errors::frameworkErrorVerdict(upper).fatal);
  upper.code = QStringLiteral("cancelled");
  EXPECT_FALSE(analytics_errors::frameworkErrorVerdict(upper).fatal);
  // The uncaught-error hook does not know the layout rule; both know the time-out.
  ErrorReport asyncOverflow{ErrorReport::Kind::Other, QStringLiteral("overflowed"), {}, {}, {}, {}};
  EXPECT_TRUE(analytics_errors::platformErrorVerdict(asyncOverflow).fatal);
  ErrorReport timeout{ErrorReport::Kind::Timeout, QStringLiteral("took too long"), {}, {}, {}, {}};
  EXPECT_FALSE(analytics_errors::platformErrorVerdict(timeout).fatal);
  // The message alone is not enough to recognise this error; without the optional second argument
  // the answer is no.
  EXPECT_FALSE(analytics_errors::isSliverNullCheckError(QStringLiteral("Null check operator used on a null value"),
                                                        std::nullopt));
}

namespace {

// Keeps every call that reaches the analytics and crash-report back ends.
class RecordingCloud : public CloudBackend, public AnalyticsBackend, public CrashReportBackend {
 public:
  QCoro::Task<> initializeApp() override { co_return; }
  // One object plays all the roles, so analytics and crash-report calls land in the same list in
  // order of arrival.
  AnalyticsBackend* analytics() override { return this; }
  CrashReportBackend* crashReports() override { return this; }
  AuthBackend* auth() override { return nullptr; }
  QCoro::Task<> callFunction(const QString&, const QVariantMap&) override { co_return; }
  void setCollectionEnabled(bool) override { calls << QStringLiteral("collection"); }
  // Only the event name is kept; the parameters are dropped because the test asks whether anything
  // arrived, not what it held.
  void logEvent(const QString& name, const AnalyticsParams&) override { calls << name; }
  void setUserProperty(const QString& name, const QString&) override { calls << name; }
  void setUserId(const std::optional<QString>&) override { calls << QStringLiteral("user"); }
  void setUserIdentifier(const QString&) override { calls << QStringLiteral("identifier"); }
  void setCustomKey(const QString& key, const QString&) override { calls << key; }
  void log(const QString&) override { calls << QStringLiteral("log"); }
  void recordError(const QString&, const QString&, const QString&, bool) override { calls << QStringLiteral("error"); }
  // Stays empty through initializeApp and callFunction, which add no entry.
  QStringList calls;
};

}  // namespace

TEST(AnalyticsFacade, InertWithoutCloudServices) {
  auto& facade = FirebaseAnalyticsManager::instance();
  // The singleton outlives single tests, so state left by an earlier one has to go before
  // initialisation is tried.
  facade.resetForTesting();
  CloudBackend::setInstance(nullptr);
  // No back end at initialisation: the facade stays inert for the rest of the run.
  auto init = facade.initialize();
  // Runs the coroutine to its end; the check on isInitialized means nothing until it has finished.
  ASSERT_TRUE(corvelle::test::runTask(std::move(init)));
  EXPECT_FALSE(facade.isInitialized());
  // A back end that turns up later hears nothing from the inert facade.
  RecordingCloud cloud;
  // The pointer refers to a local object, so it must be cleared again before this test returns.
  CloudBackend::setInstance(&cloud);
  facade.logEvent(QStringLiteral("message_sent"));
  facade.setCustomKey(QStringLiteral("current_screen"), QStringLiteral("MainChat"));
  facade.setUserId(std::nullopt);
  // The calls cover plain events, crash keys, the user id and a typed event helper, so a guard
  // missing from one of these paths would show up in the list.
  facade.logLocalModelNativeCrash(10, QStringLiteral("m"), QStringLiteral("load"));
  // Gives work posted to the event loop a chance to run; otherwise a queued call could arrive
  // after the list was found empty.
  QCoreApplication::processEvents();
  EXPECT_TRUE(cloud.calls.isEmpty()) << cloud.calls.join(QLatin1Char(',')).toStdString();
  CloudBackend::setInstance(nullptr);
  // Clears the inert state, which would otherwise carry over to later tests in the same process.
  facade.resetForTesting();
}
