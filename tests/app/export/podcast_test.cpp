/*
 * Covers the way from chat messages to speech: messages are picked and cleaned, joined into a
 * script, and then either written as a WAV file by PodcastExporter or read aloud by PodcastPlayer.
 * The text steps are compared exactly, while the audio is judged by its header and length. The
 * failure tests check that an export that stops early reports its reason and leaves no file.
 */
#include "export/podcast_exporter.h"
#include "export/ui/podcast_player.h"

#include "common/temp_home.h"
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace corvelle::app {
namespace {

TEST(Podcast, ScriptAndNames) {
  EXPECT_EQ(podcastFileName(QStringLiteral("Q&A: test 1"), 5), QStringLiteral("Corvelle_QA_test_1_5.wav"));
  EXPECT_EQ(cleanPodcastText(QStringLiteral("```py\nx\n```")), QStringLiteral("code block omitted"));
  // Inline code is removed with its content, which leaves two spaces, and a link keeps only its
  // label. The hash goes together with the space after it, hence "Crocks".
  EXPECT_EQ(cleanPodcastText(QStringLiteral("a **bold** *it* `code` [label](http://x) C# rocks")),
            QStringLiteral("a bold it  label Crocks"));
  // The second message is empty once cleaned, so it is not spoken, yet the introduction still
  // counts 3 messages.
  const std::vector<PodcastMessage> messages = {
      {QStringLiteral("Why?"), true}, {QStringLiteral("###"), false}, {QStringLiteral("Because."), false}};
  EXPECT_EQ(podcastScript(messages),
            QStringLiteral("Welcome to your Corvelle podcast. This conversation has 3 messages. ... Let us begin. ... "
                           "You said: Why? ... The assistant replied: Because. ... "
                           "This concludes your Corvelle podcast. Thank you for listening."));
  // The chat list runs from newest to oldest. The result is in spoken order, so the question comes
  // first, and the image is left out.
  QList<ChatMessage> newestFirst(3);
  newestFirst[0].text = QStringLiteral("answer");
  newestFirst[0].authorId = QStringLiteral("ai");
  newestFirst[1].kind = ChatMessage::Kind::Image;
  newestFirst[2].text = QStringLiteral("question");
  newestFirst[2].authorId = QStringLiteral("me");
  const auto spoken = podcastMessages(newestFirst, QStringLiteral("me"));
  ASSERT_EQ(spoken.size(), 2u);
  EXPECT_EQ(spoken[0].text, QStringLiteral("question"));
  EXPECT_TRUE(spoken[0].fromUser);
}

TEST(Podcast, WritesARealWav) {
  test::TempHome home;
  PodcastExporter exporter;
  QStringList statuses;
  exporter.setProgressCallback([&](int, int, const QString& s) { statuses << s; });
  QString path;
  // The closure is a temporary that lives until the whole statement ends, so its captured
  // references stay valid while runTask drives the coroutine.
  ASSERT_TRUE(test::runTask(
      [&]() -> QCoro::Task<> {
        std::vector<PodcastMessage> messages = {{QStringLiteral("Hello there."), true}};
        auto task = exporter.exportChatToPodcast(QStringLiteral("Short"), std::move(messages));
        path = co_await std::move(task);
      }(),
      60000));
  ASSERT_TRUE(QFile::exists(path));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  ASSERT_GT(bytes.size(), 44);
  EXPECT_EQ(bytes.left(4), QByteArray("RIFF"));
  EXPECT_EQ(bytes.mid(8, 4), QByteArray("WAVE"));
  const auto le32 = [&](int at) {
    // The casts to quint8 stop bytes of 128 and above from being extended with their sign and
    // spoiling the sum.
    return quint32(quint8(bytes[at])) | quint32(quint8(bytes[at + 1])) << 8 | quint32(quint8(bytes[at + 2])) << 16 |
           quint32(quint8(bytes[at + 3])) << 24;
  };
  // In a plain 44-byte WAV header the sample rate is at offset 24 and the size of the audio data
  // at 40.
  const quint32 rate = le32(24);
  const quint32 dataBytes = le32(40);
  EXPECT_EQ(dataBytes + 44, quint32(bytes.size()));
  // Dividing by 2 turns bytes into samples, for 16-bit sound with one channel.
  const double seconds = double(dataBytes) / 2 / rate;
  // Welcome, one message and the closing line take several seconds of speech.
  EXPECT_GT(seconds, 5.0);
  EXPECT_LT(seconds, 60.0);
  EXPECT_EQ(statuses.last(), QStringLiteral("Export complete!"));
}

TEST(Podcast, FailuresLeaveNoFile) {
  test::TempHome home;
  PodcastExporter exporter;
  QString error;
  // Runs one export and stores its error text. The text is cleared first, so an earlier failure
  // cannot pass for a new one.
  auto run = [&](std::vector<PodcastMessage> messages) {
    error.clear();
    test::runTask(
        [&]() -> QCoro::Task<> {
          try {
            auto task = exporter.exportChatToPodcast(QStringLiteral("T"), std::move(messages));
            co_await std::move(task);
          } catch (const PodcastError& e) {
            error = QString::fromUtf8(e.what());
          }
        }(),
        60000);
  };
  run({});
  EXPECT_EQ(error, QStringLiteral("No text messages to export"));
  // With no time allowed, the export must end with the timeout error.
  exporter.setTimeoutMs(0);
  run({{QStringLiteral("A message long enough to need more than no time at all."), false}});
  EXPECT_TRUE(error.contains(QStringLiteral("timed out"))) << error.toStdString();
  EXPECT_TRUE(QDir(home.file("documents/podcasts")).entryList(QDir::Files).isEmpty());
  // A full disk: the reason reaches the caller and no cut file is left behind.
  exporter.setTimeoutMs(60000);
  platform::setAtomicWriteLimitForTesting(1000);
  run({{QStringLiteral("Hello there."), true}});
  // The limit applies beyond this exporter, so it is lifted right after the run and before the
  // checks.
  platform::setAtomicWriteLimitForTesting(-1);
  EXPECT_EQ(error, QStringLiteral("The audio file could not be written: No space left on device"));
  // Hidden files are listed too, so a leftover temporary file with a leading dot would be noticed.
  EXPECT_TRUE(QDir(home.file("documents/podcasts")).entryList(QDir::Files | QDir::Hidden).isEmpty());
  // Direct synthesis with a cancel already set writes nothing either.
  std::atomic<bool> cancel{true};
  const QString path = home.file("x.wav");
  EXPECT_FALSE(synthesizeToWav(QStringLiteral("Hello"), path, 10000, &cancel).ok);
  EXPECT_FALSE(QFile::exists(path));
}

// Deleted while it reads aloud, without a stop first: the playback ends without touching it.
TEST(Podcast, PlayerDeletedWhileSpeaking) {
  auto* player = new PodcastPlayer;
  QStringList reports;
  auto speaking = player->speakChatAsPodcast({{QStringLiteral("Hi"), true}, {QStringLiteral("Hello"), false}},
                                             [&](const QString& text) { reports << text; });
  // The task object is held here and not by the player, so the coroutine can still be run to its
  // end below.
  delete player;
  ASSERT_TRUE(test::runTask(std::move(speaking), 30000));
  // Of two messages, only the report from before the deletion arrives; nothing is added
  // afterwards.
  EXPECT_EQ(reports.size(), 1);
}

}  // namespace
}  // namespace corvelle::app
