// What the note detail views show: clock and date texts, reasoning removed from replies,
// engine labels, result cards by language, removing an answer, the play button and seek bar.

#include "notes/note_detail_views.h"
#include "notes/note_actions.h"

#include <gtest/gtest.h>

using namespace corvelle::app;

TEST(NoteDetailViews, ClockAndDateTexts) {
  // The two halves show rounding to the nearest second: 59000 ms stays 00:59, while 59500 ms
  // becomes 01:00. Minutes do not roll over into hours, so 4505000 ms (4505 s) reads 75:05, and a
  // negative time is shown as zero.
  const std::pair<qint64, const char*> clock[] = {
      {0, "00:00"}, {59000, "00:59"}, {59500, "01:00"}, {4505000, "75:05"}, {-20, "00:00"}};
  for (const auto& [ms, text] : clock) EXPECT_EQ(noteClockText(ms), text) << ms;
  // The seek bar clock cuts off the part second instead of rounding: 59999 ms is still 00:59 here,
  // where noteClockText already gives 01:00 for 59500.
  EXPECT_EQ(noteSeekClockText(59999), "00:59");
  EXPECT_EQ(noteDateText(*NoteTime::parse("2026-09-01T10:22:33.987654")), "2026-09-01 10:22:33");
}

TEST(NoteDetailViews, StripReasoning) {
  // A reasoning block counts when it opens the text, after optional blanks. A tag later in a
  // sentence is kept as plain text, and a block that never closes leaves an empty reply.
  const std::pair<const char*, const char*> cases[] = {
      {"  <think>plan</think> Answer  ", "Answer"},
      {"<think>still thinking", ""},
      {"Plain answer", "Plain answer"},
      {"", ""},
      {"<thinking>a</thinking>\n\nB", "B"},
      {"  So <think> is a tag", "So <think> is a tag"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(note_actions::stripReasoning(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(NoteDetailViews, ResultCardsNameTheLanguageOnlyWhenThereAreSeveral) {
  Note one;
  one.actions.set("summary@es", "a");
  one.actions.set("key_points@es", "b");
  auto cards = noteResultCards(one);
  ASSERT_EQ(cards.size(), 2);
  EXPECT_EQ(cards[0].title, "Summary");
  EXPECT_EQ(cards[1].title, "Key points");

  Note mixed;
  // The expected order differs from the order set here: Spanish results come first as one group,
  // then those without a known language. An unknown code such as xx is labelled like a missing
  // one.
  mixed.actions.set("summary@es", "a");
  mixed.actions.set("summary", "b");
  mixed.actions.set("custom@xx", "c");
  mixed.actions.set("action_items@es", "d");
  cards = noteResultCards(mixed);
  QStringList titles;
  for (const auto& card : cards) titles << card.title;
  EXPECT_EQ(titles, QStringList({QString::fromUtf8("Summary · Spanish"), QString::fromUtf8("Action items · Spanish"),
                                 QString::fromUtf8("Summary · Language not recorded"),
                                 QString::fromUtf8("custom · Language not recorded")}));
  EXPECT_EQ(cards[3].body, "c");
}

TEST(NoteDetailViews, RemovingAnAnswerRemovesItsDuplicates) {
  // Question and answer text match in both, so the one millisecond between them is what keeps the
  // later entry when both copies of the first are removed.
  const NoteQa a{"Q", "A", *NoteTime::parse("2026-09-01T10:00:00.000")};
  const NoteQa later{"Q", "A", *NoteTime::parse("2026-09-01T10:00:00.001")};
  Note n;
  n.qa = {a, later, a};
  const Note out = noteWithoutAnswer(n, a);
  ASSERT_EQ(out.qa.size(), 1);
  EXPECT_EQ(out.qa[0], later);
}

TEST(NoteDetailViews, PlayButtonAndSeekBar) {
  EXPECT_EQ(playerPressAction(true, false), PlayerPress::Pause);
  EXPECT_EQ(playerPressAction(true, true), PlayerPress::RestartThenPlay);
  EXPECT_EQ(playerPressAction(false, false), PlayerPress::Play);
  EXPECT_FALSE(playerCountsAsPlaying(true, true));

  const SeekBarView none = noteSeekBar(0, 500, std::nullopt);
  EXPECT_FALSE(none.enabled);
  EXPECT_EQ(none.maximum, 1);
  EXPECT_EQ(none.value, 0);
  // The position of 120000 lies past the length of 90500 and is held at the end. Both texts cut
  // 90.5 s down to 01:30.
  const SeekBarView playing = noteSeekBar(90500, 120000, std::nullopt);
  EXPECT_TRUE(playing.enabled);
  EXPECT_EQ(playing.value, 90500);
  EXPECT_EQ(playing.positionText, "01:30");
  EXPECT_EQ(playing.durationText, "01:30");
  // A drag value takes the place of the playing position of 1000, and it keeps its fraction.
  const SeekBarView dragging = noteSeekBar(90500, 1000, 61499.6);
  EXPECT_EQ(dragging.value, 61499.6);
  EXPECT_EQ(dragging.positionText, "01:01");
}
