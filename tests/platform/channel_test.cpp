/*
 * Sends values through the standard codec, then through method and event channels built on names.
 * The host and app sides are separate objects that meet only because they were given the same
 * name: a handler set on one answers what the other sends. Method calls are coroutines that
 * runTask drives to their end, while streams report through Qt signals, so those tests wait with
 * waitUntil until the expected signal has come.
 */
#include "common/temp_home.h"
#include "platform/event_channel.h"
#include "platform/method_channel.h"
#include "platform/standard_codec.h"

#include <gtest/gtest.h>

#include <limits>

using namespace corvelle::platform;
using corvelle::test::runTask;
using corvelle::test::waitUntil;

TEST(StandardCodec, RoundTripsNestedValues) {
  // The length is given because the data starts with a zero byte, where a constructor that
  // measures the literal would stop.
  QVariantMap inner{
      {"bytes", QByteArray("\x00\x01\xff", 3)}, {"empty", QVariantList{}}, {"text", QString("héllo 🙂")}};
  QVariantList list{QVariant(), true, false, 7, qlonglong(std::numeric_limits<qint64>::max()), -1.5, inner};
  QVariantMap root{{"list", list}, {"map", inner}, {"n", -42}, {"long", qlonglong(1) << 40}, {"", QString()}};

  auto bytes = StandardCodec::encode(root);
  ASSERT_TRUE(bytes);
  auto back = StandardCodec::decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toMap(), root);
  // QVariant compares integers of different widths by value, so the map comparison alone would not
  // notice a changed type. The value 1 shifted by 40 needs 64 bits, while -42 must come back as a
  // plain int.
  EXPECT_EQ(back->toMap()["long"].metaType().id(), QMetaType::LongLong);
  EXPECT_EQ(back->toMap()["n"].metaType().id(), QMetaType::Int);
}

TEST(StandardCodec, RefusesWhatCannotCrossAndRejectsDamagedInput) {
  EXPECT_FALSE(StandardCodec::encode(QVariant::fromValue(static_cast<QObject*>(nullptr))));
  auto good = StandardCodec::encode(QVariantMap{{"k", QString("value")}});
  ASSERT_TRUE(good);
  // Tries each shorter prefix, from no bytes up to one byte missing. None may decode, or a message
  // cut in transit would pass for a smaller valid one.
  for (int cut = 0; cut < good->size(); ++cut) {
    QString why;
    EXPECT_FALSE(StandardCodec::decode(good->left(cut), &why)) << cut;
    EXPECT_FALSE(why.isEmpty());
  }
  EXPECT_FALSE(StandardCodec::decode(*good + "x"));
  EXPECT_FALSE(StandardCodec::decode(QByteArray("\x63", 1)));  // unknown tag
}

namespace {
// The method name and arguments are taken by value, so the coroutine frame owns them across the
// wait. The channel and the response are references and have to outlive the task, as the test's
// locals do.
QCoro::Task<> invoke(MethodChannel& channel, QString method, QVariant args, MethodResponse& out) {
  out = co_await channel.invokeMethod(method, args);
}
}  // namespace

TEST(MethodChannel, AnswersSuccessErrorAndNotImplemented) {
  MethodChannel host(QStringLiteral("test/methods"));
  host.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    if (call.method == "echo") return result.success(call.arguments);
    if (call.method == "fail") return result.error("BAD", "it failed", QVariantMap{{"why", 1}});
    // The exception does not escape to the caller of invokeMethod; it comes back as an error
    // response with the text of what() as its message.
    if (call.method == "throw") throw std::runtime_error("boom");
    if (call.method == "drop") return;  // never answers
    result.notImplemented();
  });
  MethodChannel app(QStringLiteral("test/methods"));

  MethodResponse r;
  const QVariantMap nested{{"a", QVariantList{1, QVariantMap{{"b", "c"}}}}};
  ASSERT_TRUE(runTask(invoke(app, "echo", nested, r)));
  ASSERT_TRUE(r.isSuccess());
  EXPECT_EQ(r.result.toMap(), nested);

  ASSERT_TRUE(runTask(invoke(app, "fail", {}, r)));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.errorCode, "BAD");
  EXPECT_EQ(r.errorMessage, "it failed");
  EXPECT_EQ(r.errorDetails.toMap()["why"], 1);

  ASSERT_TRUE(runTask(invoke(app, "throw", {}, r)));
  EXPECT_TRUE(r.isError());
  EXPECT_EQ(r.errorMessage, "boom");

  // One handler branch refuses outright and the other returns without using its result. The caller
  // sees the same response for both, so a forgotten answer cannot leave it waiting for ever.
  for (const char* method : {"unknown", "drop"}) {
    ASSERT_TRUE(runTask(invoke(app, method, {}, r))) << method;
    EXPECT_TRUE(r.isNotImplemented()) << method;
  }

  MethodChannel nobody(QStringLiteral("test/nobody"));
  ASSERT_TRUE(runTask(invoke(nobody, "anything", {}, r)));
  EXPECT_TRUE(r.isNotImplemented());
  host.setMethodCallHandler({});
}

TEST(EventChannel, StreamsEventsErrorsAndEndAndCancels) {
  EventChannel host(QStringLiteral("test/stream"));
  bool cancelled = false;
  // Returning a response refuses the listener and nullopt accepts it. Events may already be sent
  // before the callback returns, as here.
  host.setStreamHandler(StreamHandler{[](const QVariant& args, const EventSink& sink) -> std::optional<MethodResponse> {
                                        if (args.toString() == "refuse") return MethodResponse::error("NO", "refused");
                                        sink.success(1);
                                        sink.success(QVariantMap{{"k", "v"}});
                                        sink.error("E", "oops");
                                        sink.endOfStream();
                                        return std::nullopt;
                                      },
                                      [&cancelled](const QVariant&) { cancelled = true; }});
  EventChannel app(QStringLiteral("test/stream"));
  {
    auto stream = app.receiveBroadcastStream();
    QVariantList events;
    QStringList errors;
    bool done = false;
    // The signals are connected after the stream is created, so the events must be delivered
    // later, while waitUntil runs; sent at once, they would be missed.
    QObject::connect(stream.get(), &EventStream::event, [&](const QVariant& v) { events.append(v); });
    QObject::connect(stream.get(), &EventStream::error,
                     [&](const QString& code, const QString&, const QVariant&) { errors.append(code); });
    QObject::connect(stream.get(), &EventStream::done, [&]() { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(events, (QVariantList{1, QVariantMap{{"k", "v"}}}));
    EXPECT_EQ(errors, QStringList{"E"});
  }
  {
    auto stream = app.receiveBroadcastStream(QString("refuse"));
    QString code;
    QObject::connect(stream.get(), &EventStream::error,
                     [&](const QString& c, const QString&, const QVariant&) { code = c; });
    ASSERT_TRUE(waitUntil([&] { return !code.isEmpty(); }));
    EXPECT_EQ(code, "NO");
  }
  {
    auto stream = app.receiveBroadcastStream();
    stream.reset();
    EXPECT_TRUE(waitUntil([&] { return cancelled; }));
  }
  // The cancel callback refers to the local variable cancelled, which is destroyed before host, so
  // the handler is cleared while both still exist.
  host.setStreamHandler({});
}
