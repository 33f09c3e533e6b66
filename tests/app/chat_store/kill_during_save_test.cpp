/*
 * Kills a process while it is saving and checks that every save it had reported can still be read.
 * The parent test starts its own executable again, with a filter and an environment variable that
 * turn it into the child, and both use the same temporary home. The child prints a line after each
 * finished save; the parent collects these lines, kills the child and opens the stores itself.
 * Four rounds run on the same files, so each one also starts from what the last kill left.
 */
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/stored_chats.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace corvelle::app {
namespace {

const QString kUuid = QStringLiteral("5d0c3b1a-2e4f-4a6b-8c9d-0e1f2a3b4c5d");
constexpr const char* kChildSwitch = "CORVELLE_CHAT_STORE_CHILD";

// The child: saves the chat after each new message, forever, and reports each save that
// returned. It runs only when the parent test starts it.
TEST(ChatStoreKillChild, SavesUntilKilled) {
  // Both tests are in one executable. This one skips without the variable and the parent skips
  // with it, so a child cannot start children of its own.
  if (!qEnvironmentVariableIsSet(kChildSwitch)) GTEST_SKIP() << "runs only as the child of KillDuringSave";
  auto& store = ChatListStore::instance();
  // True in the first round only. Later children find the chat in the shared home and carry on
  // with it, which keeps the total at 21 entries.
  if (store.lastIndexOf(kUuid) < 0) {
    nlohmann::ordered_json e = {{"title", "Unnamed Chat"},
                                {"uuid", toStd(kUuid)},
                                {"messages", nlohmann::ordered_json::array()},
                                {"createdAt", "2026-01-01T00:00:00.000"}};
    store.append(encodeCompact(e));
    // Other chats around it, so that saves move entries about.
    for (int i = 0; i < 20; ++i) {
      e["uuid"] = "other-" + std::to_string(i);
      store.append(encodeCompact(e));
    }
  }
  ASSERT_TRUE(loadChat(kUuid));
  session().currentChatUuid = kUuid;
  // Numbering goes on from what was loaded, so message n is the nth in the chat even across kills.
  for (qint64 n = messages().size() + 1;; ++n) {
    ChatMessage m;
    m.id = QStringLiteral("m%1").arg(n);
    m.authorId = n % 2 ? user().id : assistant().id;
    m.text = QStringLiteral("message %1 ").arg(n) + QString(2000, QLatin1Char('x'));
    messages().prepend(m);
    if (!saveChat(kUuid)) {
      std::printf("failed %lld\n", n);
      std::fflush(stdout);
      return;
    }
    platform::Preferences::instance().setInt(QStringLiteral("kill_test_count"), n);
    std::printf("saved %lld\n", n);
    // Output to a pipe is buffered, so without the flush the parent would wait in vain. Printing
    // comes after both writes: a reported number vouches for the chat and for the counter.
    std::fflush(stdout);
  }
}

TEST(ChatStoreKill, KillDuringSaveLosesNothingSavedBefore) {
  if (qEnvironmentVariableIsSet(kChildSwitch)) GTEST_SKIP();
  test::TempHome home;
  resetChatStoresForTesting();
  qint64 acknowledged = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildSwitch), QStringLiteral("1"));
    env.insert(QStringLiteral("CORVELLE_HOME"), home.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ChatStoreKillChild.SavesUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(10000));
    // Let it save a while, then kill it at a random moment, usually in the middle of a save.
    const qint64 target = acknowledged + 5 + QRandomGenerator::global()->bounded(10);
    QByteArray out;
    while (true) {
      ASSERT_TRUE(child.waitForReadyRead(20000)) << out.toStdString();
      out += child.readAllStandardOutput();
      ASSERT_FALSE(out.contains("failed")) << out.toStdString();
      // The newline is part of the match, or "saved 1" would be found in "saved 12".
      if (out.contains(QByteArray("saved ") + QByteArray::number(target) + '\n')) break;
    }
    QThread::usleep(QRandomGenerator::global()->bounded(3000));
    child.kill();
    child.waitForFinished(10000);
    // Lines printed between the match and the kill count as acknowledged too, so the rest of the
    // pipe is read once the child is gone.
    out += child.readAllStandardOutput();
    for (const QByteArray& line : out.split('\n'))
      if (line.startsWith("saved ")) acknowledged = std::max(acknowledged, line.mid(6).toLongLong());

    // Everything acknowledged is there after a fresh open, in order.
    resetChatStoresForTesting();
    platform::Preferences::resetForTesting();
    resetSessionForTesting();
    ASSERT_TRUE(ChatListStore::instance().isOpen());
    ASSERT_TRUE(loadChat(kUuid));
    // There may be more messages than acknowledged: a save can be complete when the kill comes
    // before its line is printed.
    ASSERT_GE(messages().size(), acknowledged);
    // The newest is at index 0, so message n is at size - n; with 30 messages, the first is at 29.
    for (qint64 n = 1; n <= acknowledged; ++n)
      ASSERT_TRUE(messages().at(messages().size() - n).text.startsWith(QStringLiteral("message %1 ").arg(n)));
    EXPECT_EQ(ChatListStore::instance().count(), 21);
    EXPECT_GE(platform::Preferences::instance().getInt(QStringLiteral("kill_test_count"), 0), acknowledged);
    // Lets go of the files before the next child opens them.
    resetChatStoresForTesting();
  }
}

}  // namespace
}  // namespace corvelle::app
