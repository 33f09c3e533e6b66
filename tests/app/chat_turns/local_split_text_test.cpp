// The local chat turn on a model whose output splits characters over byte tokens, holds
// a byte that is no UTF-8 and cuts a character short: the whole reply is shown and
// stored, broken characters as U+FFFD.

#include "chat_turns/sender.h"
#include "local_turn_fixture.h"

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;

class LocalSplitTextTest : public LocalTurnFixture {};

TEST_F(LocalSplitTextTest, TheWholeReplyIsShownAndStored) {
  const QString path = tinyRecitingChatModel(QStringLiteral("corvelle-tiny-mistral.gguf"),
                                             "H\xC3\xA9\xE6\x97\xA5\xFF\xE2\x82x\xF0\x9F\x98\x80!");
  loadModel(path, 512, 40);
  SendOptions options;
  QStringList streamed;
  options.onStream = [&streamed](const QString& text, bool) { streamed.append(text); };
  QString reply;
  ASSERT_TRUE(runTask(
      [&]() -> QCoro::Task<> { reply = co_await sender::send(QStringLiteral("Say it"), view, options); }(), kTimeout));
  const QString shown = QString::fromUtf8("H\xC3\xA9\xE6\x97\xA5\xEF\xBF\xBD\xEF\xBF\xBDx\xF0\x9F\x98\x80!");
  EXPECT_EQ(reply, shown);
  ASSERT_FALSE(streamed.isEmpty());
  EXPECT_EQ(streamed.last(), shown);
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages().first().text, shown);
  EXPECT_EQ(messages().first().metadata.value("stopReason").toString(), "EOS Token Found");
}

}  // namespace
}  // namespace corvelle::test
