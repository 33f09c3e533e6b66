// Transcript translation: batches within the limit, the prompt, skipped and runaway replies,
// and errors ending the translation.

#include "notes/note_translation.h"
#include "note_ai_support.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;
using corvelle::test::ScriptedModel;

namespace {

// Drives transcript translation with a ScriptedModel, which records the prompts and answers from a
// lambda given the prompt and the number of the call, counted from 0. translate() turns plain
// texts into segments, translates them into "de" and waits for the lines. sourceOf() takes the
// transcript back out of a prompt, so replies and checks can build on exactly what was sent.
// Batching, reply length and prompt text are also tested directly, without a model.
QString sourceOf(const QString& prompt) {
  const QString marker = QStringLiteral("\n\nTranscript:\n");
  return prompt.mid(prompt.indexOf(marker) + marker.size());
}

QList<NoteSegment> segmentsOf(const QStringList& texts) {
  QList<NoteSegment> segments;
  for (qsizetype i = 0; i < texts.size(); ++i) {
    NoteSegment segment;
    // One second apart, so the start of a translated line tells which text its batch began with:
    // 3000 is the fourth.
    segment.startMs = 1000 * i;
    segment.text = texts.at(i);
    segments << segment;
  }
  return segments;
}

QList<NoteSegment> translate(ScriptedModel& model, const QStringList& texts, std::optional<qint64> contextSize) {
  return resultOf(
      note_translation::translateSegments(model.generator(), QStringLiteral("de"), contextSize, segmentsOf(texts)));
}

}  // namespace

TEST(NoteTranslation, Batches) {
  using B = note_translation::SegmentBatch;
  struct Case {
    QList<qsizetype> lengths;
    qsizetype limit;
    // A batch is its first index and its number of texts: B{2, 1} is the third text alone.
    QList<B> batches;
  } cases[] = {
      {{}, 4800, {}},
      // 2399 + 1 + 2399 + 1 = 4800 with the next one's length still within.
      {{2399, 2399, 0}, 4800, {B{0, 3}}},
      {{2399, 2399, 1}, 4800, {B{0, 2}, B{2, 1}}},
      {{4799, 0}, 4800, {B{0, 2}}},
      // Longer than the limit: alone, and sent whole.
      {{10, 6000, 10}, 4800, {B{0, 1}, B{1, 1}, B{2, 1}}},
      {{6000}, 4800, {B{0, 1}}},
  };
  for (const auto& c : cases) {
    QStringList texts;
    for (const qsizetype length : c.lengths) texts << QString(length, u'a');
    // The one character that joins two texts counts towards the limit: 2399 + 1 + 2399 + 1 + 1 =
    // 4801 puts the third text in a batch of its own, while 4799 + 1 + 0 = 4800 still fits.
    EXPECT_EQ(note_translation::batchSegments(texts, c.limit), c.batches) << c.lengths.size();
  }
  // Short sources get more room in proportion: ten times their length at 20 characters, six times
  // at 100. The runaway test below relies on both values.
  EXPECT_EQ(note_translation::longestReply(20), 200);
  EXPECT_EQ(note_translation::longestReply(100), 600);
}

TEST(NoteTranslation, Prompt) {
  // sourceOf() searches for the "Transcript:" line with the line breaks around it, so a change to
  // that wording has to be made there too.
  const QString tail = QStringLiteral(
      ". Keep the speaker's meaning and order. If a passage is in that language already, repeat it unchanged.\n"
      "Write only the translation. No preamble, no notes, no explanation of what you did.\n\nTranscript:\nHallo");
  // A known code is written as the language's English and own names; an unknown one, as "xx"
  // below, goes in as it stands.
  EXPECT_EQ(note_translation::buildTranscriptTranslationPrompt(QStringLiteral("Hallo"), QStringLiteral("fa")),
            QStringLiteral("Translate the following transcript of spoken words into Persian (فارسی)") + tail);
  EXPECT_EQ(note_translation::buildTranscriptTranslationPrompt(QStringLiteral("Hallo"), QStringLiteral("xx")),
            QStringLiteral("Translate the following transcript of spoken words into xx") + tail);
}

TEST(NoteTranslation, OneLinePerBatchAtItsFirstTime) {
  ScriptedModel model;
  model.answer = [](const QString& prompt, qsizetype call) -> QString {
    // The tag is never closed, so the whole reply counts as thinking and no text is left for a
    // line.
    if (call == 1) return QStringLiteral("<think>unfinished");
    return QStringLiteral(" DE[") + sourceOf(prompt) + QStringLiteral("] ");
  };
  // With no local model the limit is 4800: the first two share a batch.
  const QStringList texts = {QString(2000, u'a'), QStringLiteral(" hello "), QString(4000, u'b'), QString(900, u'c')};
  const auto lines = translate(model, texts, std::nullopt);
  // 2000 + 1 + 7 = 2008 fits in one batch; adding 4000 does not, and neither does 4000 + 1 + 900 =
  // 4901, which makes three prompts.
  ASSERT_EQ(model.prompts->size(), 3);
  // One of the two spaces joins the texts, the other is the second text's own. Only the ends of
  // the whole source are trimmed.
  EXPECT_EQ(sourceOf(model.prompts->at(0)), QString(2000, u'a') + QStringLiteral("  hello"));
  ASSERT_EQ(lines.size(), 2);  // the second batch only thought
  EXPECT_EQ(lines[0].startMs, 0);
  EXPECT_EQ(lines[0].text, QStringLiteral("DE[") + QString(2000, u'a') + QStringLiteral("  hello]"));
  // The dropped batch does not shift the times: this line keeps the start of the fourth text.
  EXPECT_EQ(lines[1].startMs, 3000);
  EXPECT_EQ(lines[1].text, QStringLiteral("DE[") + QString(900, u'c') + u']');
}

TEST(NoteTranslation, RunawayAndEmptyRepliesAreDropped) {
  ScriptedModel model;
  model.answer = [](const QString& prompt, qsizetype) -> QString {
    const QString source = sourceOf(prompt);
    // Twenty characters may come back as 200, a hundred as 600, but no more.
    return QString(source.startsWith(u'x') ? 200 : 601, u'z');
  };
  const auto lines = translate(model, {QString(20, u'x'), QString(100, u'y')}, 10);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_EQ(lines[0].text.size(), 200);
  EXPECT_EQ(model.prompts->size(), 2);  // a limit of 10 keeps them apart

  ScriptedModel silent;
  silent.answer = [](const QString&, qsizetype) { return QString(); };
  // Both words share one batch, which is the single prompt counted below; the blank text adds
  // none.
  EXPECT_TRUE(translate(silent, {QStringLiteral("one"), QStringLiteral("two")}, std::nullopt).isEmpty());
  EXPECT_TRUE(translate(silent, {QStringLiteral("   ")}, std::nullopt).isEmpty());
  EXPECT_EQ(silent.prompts->size(), 1);  // a blank source is never sent
  EXPECT_TRUE(translate(silent, {}, std::nullopt).isEmpty());
}

TEST(NoteTranslation, SmallContextBatchesWithinItsBudget) {
  // A context of 100 gives a budget of 100 characters: batches stay within it.
  ScriptedModel model;
  model.answer = [](const QString& prompt, qsizetype) { return sourceOf(prompt); };
  QStringList texts;
  for (int i = 0; i < 12; ++i) texts << QString(30, QChar(u'a' + i));
  const auto lines = translate(model, texts, 100);
  // 30 + 1 + 30 + 1 + 30 = 92 fits and a fourth text would make 123, so twelve texts give four
  // batches of three.
  EXPECT_EQ(lines.size(), 4);
  for (const QString& prompt : *model.prompts) EXPECT_LE(sourceOf(prompt).size(), 100);
}

TEST(NoteTranslation, AFailedCallEndsTheTranslation) {
  ScriptedModel model;
  model.answer = [](const QString&, qsizetype call) -> QString {
    if (call == 1) throw std::runtime_error("peer closed");
    return QStringLiteral("ok");
  };
  // The error comes through in place of the lines already translated. "c" shares the second batch
  // (3000 + 1 + 1 = 3002), so two prompts mean that the failed call was not tried again.
  EXPECT_THROW(translate(model, {QString(3000, u'a'), QString(3000, u'b'), QStringLiteral("c")}, std::nullopt),
               std::runtime_error);
  EXPECT_EQ(model.prompts->size(), 2);
}
