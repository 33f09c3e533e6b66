/*
 * Checks the process-wide session state: author ids stay the same between calls, startNewChat()
 * empties the open chat, and avatar lookups remember their answer for a path, found or not.
 */
#include "chat_session/session_state.h"
#include "common/temp_home.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::TempHome;

TEST(SessionState, AuthorsKeepTheirIdsAndNewChatResets) {
  resetSessionForTesting();
  const QString u = user().id, a = assistant().id;
  EXPECT_FALSE(u.isEmpty());
  EXPECT_NE(u, a);
  EXPECT_EQ(user().id, u);

  // Every value set here differs from what a new chat starts with, so a field left untouched would
  // show.
  session().currentChatUuid = "c1";
  session().chatThinkingEnabled = false;
  session().extraContextTokens = 12;
  messages().append(ChatMessage{});
  startNewChat();
  EXPECT_FALSE(session().currentChatUuid);
  EXPECT_TRUE(session().chatThinkingEnabled);
  EXPECT_EQ(session().extraContextTokens, 0);
  EXPECT_TRUE(messages().isEmpty());
}

TEST(SessionState, AvatarAnswersAreCachedIncludingMissingOnes) {
  TempHome home;
  resetSessionForTesting();
  EXPECT_FALSE(resolveCharacterAvatarProvider(""));

  const QString later = home.file("later.png");
  EXPECT_FALSE(resolveCharacterAvatarProvider(later));
  QImage img(4, 4, QImage::Format_RGB32);
  img.fill(Qt::red);
  ASSERT_TRUE(img.save(later));
  EXPECT_FALSE(resolveCharacterAvatarProvider(later)) << "a file created later is not seen this run";

  // Needs a path not asked for before, since the answer for later.png is already fixed.
  const QString present = home.file("present.png");
  ASSERT_TRUE(img.save(present));
  auto found = resolveCharacterAvatarProvider(present);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), QSize(4, 4));
}
