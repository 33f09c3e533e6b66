// The AI actions: prompts, the language sentence, reasoning removal, budgets, cutting a
// transcript into parts and the map-and-reduce over a scripted model.

#include "notes/note_actions.h"
#include "note_ai_support.h"
#include "notes/note_chunking.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;
using corvelle::test::ScriptedModel;

namespace {

// The transcript part of an action prompt.
QString actionInput(const QString& prompt) {
  // Only the first marker counts, so a transcript that repeats the marker text stays whole. The
  // prompt must contain the marker: indexOf would otherwise give -1 and mid would cut at a
  // meaningless offset instead of failing.
  const QString marker = QStringLiteral("\n\nTranscript:\n");
  return prompt.mid(prompt.indexOf(marker) + marker.size());
}

// Joined by single spaces, count words of n characters take count * (n + 1) - 1 characters: 320
// words of 4 make 1599. The tests below choose their part counts by this sum.
QString words(int count, const QString& word) {
  QStringList list;
  for (int i = 0; i < count; ++i) list << word;
  return list.join(u' ');
}

// Runs the summary action to its end and returns the final text. No output language is passed, so
// no language sentence follows the transcript and actionInput gets back exactly the text of one
// part.
QString runSummary(ScriptedModel& model, const QString& transcript, std::optional<qint64> contextSize) {
  return resultOf(
      note_chunking::runAction(model.generator(), NoteActionKind::summary, std::nullopt, contextSize, transcript));
}

}  // namespace

// The prompts are compared word for word, since their order matters: instruction, the shared
// output rule, the question if there is one, the transcript, and last the language sentence.
TEST(NoteActions, Prompts) {
  const QString only = QStringLiteral(
      "Write only the requested output. No preamble, no closing remark, no restating of the instruction.");
  EXPECT_EQ(note_actions::buildActionPrompt(NoteActionKind::summary, QStringLiteral("T"), QStringLiteral("de")),
            QStringLiteral("Summarise this transcript in at most five sentences. Cover what was discussed and what "
                           "was decided.\n") +
                only + QStringLiteral("\n\nTranscript:\nT\n\nWrite your entire answer in German (Deutsch)."));
  // A code outside the table adds no sentence.
  EXPECT_EQ(note_actions::buildActionPrompt(NoteActionKind::keyPoints, QStringLiteral("T"), QStringLiteral("xx")),
            QStringLiteral("List the key points of this transcript as dash bullets, one per line, at most eight.\n") +
                only + QStringLiteral("\n\nTranscript:\nT"));
  // Only the start is compared here, because the instruction is what sets this action apart. With
  // no language given there is nothing to append.
  EXPECT_TRUE(note_actions::buildActionPrompt(NoteActionKind::actionItems, QStringLiteral("T"), std::nullopt)
                  .startsWith(QStringLiteral("List every task, commitment or follow-up in this transcript. Use a dash "
                                             "bullet, one per line. When someone is named as responsible, start the "
                                             "line with their name and a colon. If there are none, reply exactly: "
                                             "None.\n")));
  EXPECT_EQ(
      note_actions::buildAskPrompt(QStringLiteral("Who?"), QStringLiteral("T"), QStringLiteral("ja")),
      QStringLiteral("Answer the question using only the transcript below. If the transcript does not contain "
                     "the answer, say so plainly.\n") +
          only +
          QStringLiteral("\n\nQuestion: Who?\n\nTranscript:\nT\n\nWrite your entire answer in Japanese (日本語)."));
  // The storage keys name results inside saved notes, so changing one would leave results already
  // stored under the old key unfound.
  EXPECT_EQ(noteActionStorageKey(NoteActionKind::actionItems), QStringLiteral("action_items"));
  EXPECT_EQ(noteActionStorageKey(NoteActionKind::keyPoints), QStringLiteral("key_points"));
}

// A closed block is cut out and the rest trimmed. A block that never closes swallows the rest of
// the text, so a model stopped while still thinking yields an empty answer rather than its
// thoughts.
TEST(NoteActions, StripReasoning) {
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("  <think>plan</think> Answer  "), QStringLiteral("Answer")},
      {QStringLiteral("<think>still thinking"), QString()},
      {QStringLiteral("  <thinking>\nhmm"), QString()},
      {QStringLiteral("Plain answer"), QStringLiteral("Plain answer")},
      {QString(), QString()},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(note_actions::stripReasoning(in), out) << in.toStdString();
}

TEST(NoteActions, BudgetsAndPartSizes) {
  // The rows fit this arithmetic: a missing, zero or negative context gives 6000 characters, one
  // up to 2048 gives its own number, and a larger one gives four characters for each unit above
  // 2048, so 4096 gives 2048 * 4 = 8192. A part is 80 percent of the budget, rounded, raised to
  // the floor and then capped at the budget. For 600 that is 480, which the action floor lifts to
  // 500.
  struct Case {
    std::optional<qint64> context;
    qsizetype budget;
    qsizetype actionPart;
    qsizetype translationBatch;
  } cases[] = {
      {std::nullopt, 6000, 4800, 4800},
      {0, 6000, 4800, 4800},
      {-5, 6000, 4800, 4800},
      {4096, 8192, 6554, 6554},
      {2049, 4, 4, 4},
      {2048, 2048, 1638, 1638},
      {600, 600, 500, 480},
      // Budgets under the floors: the part is the whole budget, never more.
      {300, 300, 300, 240},
      {150, 150, 150, 150},
      {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    // The part sizes are taken from the computed budget, not from the table, so a wrong budget
    // also shows up in the two checks below it.
    const qsizetype budget = note_chunking::budgetChars(c.context);
    EXPECT_EQ(budget, c.budget) << c.context.value_or(-1);
    EXPECT_EQ(note_chunking::partSize(budget, note_chunking::kActionPartFloor), c.actionPart) << budget;
    EXPECT_EQ(note_chunking::partSize(budget, note_chunking::kTranslationBatchFloor), c.translationBatch) << budget;
  }
}

// Any run of spaces, tabs or line breaks separates words and becomes one space inside a part.
// Words are never split, so a 12-character word under a budget of 10 forms a part larger than the
// budget. Blank text gives no parts at all.
TEST(NoteActions, Chunking) {
  const QString big = QString(12, u'L');
  struct Case {
    QString text;
    qsizetype budget;
    QStringList parts;
  } cases[] = {
      {QStringLiteral("  \n "), 10, {}},
      {QStringLiteral("  one two  "), 7, {QStringLiteral("one two")}},
      {QStringLiteral("aa bb\tcc\n\ndd ee"),
       5,
       {QStringLiteral("aa bb"), QStringLiteral("cc dd"), QStringLiteral("ee")}},
      // A word as long as the budget stands alone, between the text before and after it.
      {QStringLiteral("aa bb ") + big + QStringLiteral(" cc"),
       10,
       {QStringLiteral("aa bb"), big, QStringLiteral("cc")}},
      {QStringLiteral("abcdefghij k"), 10, {QStringLiteral("abcdefghij"), QStringLiteral("k")}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(note_chunking::chunkTranscript(c.text, c.budget), c.parts) << c.text.toStdString();
}

TEST(NoteActions, TranscriptWithinOnePartTakesOneCall) {
  ScriptedModel model;
  model.answer = [](const QString&, qsizetype) { return QStringLiteral("<think>x</think> The gist. "); };
  // 4800 is the part size when the context is unknown, so this text is the longest that still goes
  // out in a single call.
  const QString exact = QString(4800, u'a');
  EXPECT_EQ(runSummary(model, exact, std::nullopt), QStringLiteral("The gist."));
  ASSERT_EQ(model.prompts->size(), 1);
  EXPECT_EQ(actionInput(model.prompts->at(0)), exact);
  EXPECT_EQ(runSummary(model, QStringLiteral("   "), std::nullopt), QString());
  // The count is still 1: a blank transcript returns an empty result without asking the model.
  EXPECT_EQ(model.prompts->size(), 1);
}

TEST(NoteActions, MapThenReduceDropsEmptyParts) {
  // Three parts of 1600 at a context of 2048 (part size 1638).
  const QString transcript = words(320, QStringLiteral("abcd")) + u' ' + words(320, QStringLiteral("efgh")) + u' ' +
                             words(320, QStringLiteral("ijkl"));
  // The transcript has 960 * 5 - 1 = 4799 characters. Two parts of 1638 hold 3276 at most, so
  // three map calls are needed, numbered 0 to 2, and call 3 is the reduce.
  ScriptedModel model;
  model.answer = [](const QString& prompt, qsizetype call) -> QString {
    // This reply is empty once the reasoning is stripped. It must leave no blank gap in the reduce
    // input, which is therefore X and Y joined by one blank line.
    if (call == 0) return QStringLiteral("<think>only thinking");
    if (call == 1) return QStringLiteral("X");
    if (call == 2) return QStringLiteral("Y");
    return QStringLiteral("Final: ") + actionInput(prompt);
  };
  EXPECT_EQ(runSummary(model, transcript, 2048), QStringLiteral("Final: X\n\nY"));
  ASSERT_EQ(model.prompts->size(), 4);
  EXPECT_TRUE(actionInput(model.prompts->at(1)).startsWith(QStringLiteral("efgh")));

  // With each partial result empty there is nothing to combine, so the run stops after the three
  // map calls.
  ScriptedModel silent;
  silent.answer = [](const QString&, qsizetype) { return QStringLiteral("  "); };
  EXPECT_EQ(runSummary(silent, transcript, 2048), QString());
  EXPECT_EQ(silent.prompts->size(), 3);  // no reduce call
}

TEST(NoteActions, LongPartialResultsAreMappedAgainUntilTheyFit) {
  // Part size 500 (context 625): six parts whose notes join to about 1,300 characters.
  QStringList pieces;
  // Each piece is 100 two-character words, 299 characters, and the ten joined by spaces come to
  // 2999. At 167 words, or 500 characters, a part, that makes six parts.
  for (int i = 0; i < 10; ++i) pieces << words(100, QStringLiteral("p%1").arg(i));
  ScriptedModel model;
  model.answer = [](const QString& prompt, qsizetype) -> QString {
    const QStringList inputWords = actionInput(prompt).split(u' ', Qt::SkipEmptyParts);
    QStringList tags;
    // The hyphen tells the rounds apart: the transcript words have none, while the notes made from
    // them do.
    if (!actionInput(prompt).contains(u'-')) {
      // First round: a note for each piece of the part, padded to make the notes long.
      for (const QString& word : inputWords)
        if (!tags.contains(QStringLiteral("note-") + word)) tags << QStringLiteral("note-") + word;
      return tags.join(u' ') + u' ' + QString(200, u'n');
    }
    // Later rounds: a short line for each note they were given.
    for (const QString& word : inputWords)
      if (word.contains(u'-')) tags << QStringLiteral("sum-") + word.section(u'-', -1);
    // Taking what follows the last hyphen turns both note-p3 and sum-p3 into sum-p3, so a tag
    // survives however many rounds it passes through.
    return tags.join(u' ');
  };
  const QString result = runSummary(model, pieces.join(u' '), 625);
  // Every part reaches the answer, not only those of the first joined part.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(result.contains(QStringLiteral("sum-p%1").arg(i))) << result.toStdString();
  // The limit holds for the combining calls as well as the first round, so joined notes are never
  // sent beyond the part size.
  for (const QString& prompt : *model.prompts) EXPECT_LE(actionInput(prompt).size(), 500);
}

// Each reply is longer than its input, so joining the replies never brings the text under the part
// size. Repeated mapping has to stop by itself, with some answer and fewer than ten calls, instead
// of waiting for a fit that cannot come.
TEST(NoteActions, AModelThatNeverShortensStillEnds) {
  ScriptedModel echo;
  echo.answer = [](const QString& prompt, qsizetype) { return actionInput(prompt) + QStringLiteral(" more"); };
  const QString result = runSummary(echo, words(300, QStringLiteral("word")), 625);
  EXPECT_FALSE(result.isEmpty());
  EXPECT_LT(echo.prompts->size(), 10);
}
