// The pure pieces of a chat turn: thinking split, reply metadata, history fitting, context
// sizes, attachments, regenerate, titles, the stream parser and the resume clock.

#include "chat_session/session_state.h"
#include "chat_turns/audio_attachment.h"
#include "chat_turns/chat_titles.h"
#include "chat_turns/context_manager.h"
#include "chat_turns/local_chat_history.h"
#include "chat_turns/local_turn.h"
#include "chat_turns/online_server_client.h"
#include "chat_turns/regenerate.h"
#include "chat_turns/reply_writer.h"
#include "chat_turns/stream_resume_manager.h"
#include "chat_turns/thinking_parser.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using local_chat_history::HistoryEntry;
using local_chat_history::PromptMessage;

// Pins how a reply is split into reasoning and answer. An opening marker counts only at the very
// start and in exact case, so two leading spaces or "<THINK>" leave the text whole. A closing
// marker alone is enough: "plan</think>Answer" gives "plan" and "Answer".
TEST(ThinkingParserTest, SplitsByMarkerListOrder) {
  struct Case {
    QString text;
    std::optional<QString> thinking;
    QString content;
  };
  // Two rows need care. An unclosed thought is returned both as thinking and as content, without
  // its marker. In "a<channel|>b</think>c" the split falls at "</think>" although the other marker
  // stands earlier, because the parser's marker order decides and not the position in the text.
  const Case cases[] = {
      {"<think>plan</think> Answer", QString("plan"), "Answer"},
      {"plan</think>Answer", QString("plan"), "Answer"},
      {"<think></think>Answer", QString(""), "Answer"},
      {"<think> half a thought", QString("half a thought"), "half a thought"},
      {"  <think>x", std::nullopt, "  <think>x"},
      {"a<channel|>b</think>c", QString("a<channel|>b"), "c"},
      {"<unused94>thought step one<unused95>Done", QString("step one"), "Done"},
      {"<THINK>x</THINK>y", std::nullopt, "<THINK>x</THINK>y"},
      {"plain", std::nullopt, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const ParsedMessage parsed = ThinkingParser::parse(c.text);
    EXPECT_EQ(parsed.thinking, c.thinking);
    EXPECT_EQ(parsed.content, c.content);
  }
  // An empty thought is still a set value in the parsed message, as the table shows, but
  // hasThinking() does not count it.
  EXPECT_FALSE(ThinkingParser::parse("<think></think>Answer").hasThinking());
  EXPECT_EQ(ThinkingParser::removeThinking("plain"), "plain");
}

// Checks the wording of stop reasons and which keys reach the metadata. Matching is exact:
// "length" is translated, while "Length" is unknown and passes through unchanged. An empty or
// absent reason reads as a normal end.
TEST(ReplyMetadataTest, StopReasonsAndKeys) {
  const std::pair<std::optional<QString>, QString> reasons[] = {{QString("stop"), "EOS Token Found"},
                                                                {QString("eos"), "EOS Token Found"},
                                                                {QString("end_turn"), "EOS Token Found"},
                                                                {QString("stop_sequence"), "EOS Token Found"},
                                                                {QString("length"), "Length limit reached"},
                                                                {QString("max_tokens"), "Length limit reached"},
                                                                {QString("tool_calls"), "Tool call"},
                                                                {QString("tool_use"), "Tool call"},
                                                                {QString("content_filter"), "Content filtered"},
                                                                {QString("Length"), "Length"},
                                                                {QString(""), "EOS Token Found"},
                                                                {std::nullopt, "EOS Token Found"}};
  for (const auto& [raw, shown] : reasons) EXPECT_EQ(friendlyStopReason(raw), shown);

  // No reasoning, no figures, no reason: no metadata at all.
  EXPECT_TRUE(replyMetadata("Hello").isEmpty());
  // An empty thought counts as no reasoning, so the result is as empty as for plain text.
  EXPECT_TRUE(replyMetadata("<think></think>Hello").isEmpty());
  // A token count of 0 is treated as no figure and gets no key, and no speed is given either,
  // while the time of 12 ms is kept.
  ReplyFigures figures;
  figures.tokenCount = 0;
  figures.totalTimeMs = 12;
  const QVariantMap m = replyMetadata("<think>a</think>b", figures, QString("EOS Token Found"));
  EXPECT_EQ(m.value("thinking").toString(), "a");
  EXPECT_EQ(m.value("response").toString(), "b");
  EXPECT_FALSE(m.contains("tokenCount"));
  EXPECT_FALSE(m.contains("tokensPerSecond"));
  EXPECT_EQ(m.value("totalTimeMs").toLongLong(), 12);
  EXPECT_EQ(m.value("stopReason").toString(), "EOS Token Found");
}

// A reply streamed piece by piece must read as the whole text written at once would: the same
// text ("<think>reasoning</think>\nanswer") and the same interim metadata after every batch.
TEST(ReplyWriterTest, PiecesBuildTheSameReplyAsWholeTexts) {
  // One streamed step; either side may be empty, and a piece with both empty must change nothing.
  struct Piece {
    const char* reasoning;
    const char* answer;
  };
  // Each inner list holds the pieces that arrive between two writes to the chat.
  struct Case {
    const char* name;
    const char* prior;  // non-empty: a continued reply
    std::vector<std::vector<Piece>> batches;
  };
  // Reasoning is gathered in one block ahead of the answer, even if it comes late: "Hi", "late",
  // "again", " end" must read "<think>lateagain</think>\nHi end". In the last row the earlier
  // reply counts as answer text, so the new block goes in front of it:
  // "<think>y</think>\n<think>x</think>\nSo far".
  const Case cases[] = {
      {"answer only", "", {{{"", "Hello"}, {"", " there"}}, {{"", "!"}}}},
      {"reasoning then answer", "", {{{"plan", ""}}, {{" more ", ""}, {"", "Hi"}}, {{"", " you "}}}},
      {"reasoning only", "", {{{"a", ""}}, {{"", ""}}, {{"b", ""}}}},
      {"reasoning after the answer began", "", {{{"", "Hi"}}, {{"late", ""}}, {{"again", ""}, {"", " end"}}}},
      {"markers in the answer", "", {{{"", "<think>inner"}}, {{"", "</think> out"}}}},
      {"a '<' that is no marker", "", {{{"", "a < b"}}, {{"", " c"}}}},
      {"continued", "Part one", {{{"", " and two"}}, {{"", " and three"}}}},
      {"continued with reasoning", "<think>x</think>\nSo", {{{"", " far"}}, {{"y", ""}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message list is shared by the whole process, so each row starts from an empty session.
    resetSessionForTesting();
    const QString prior = QString::fromUtf8(c.prior);
    ChatMessage question;
    question.id = QStringLiteral("q");
    question.authorId = user().id;
    question.text = QStringLiteral("Go");
    messages() = {question};
    if (!prior.isEmpty()) {
      // Copied from the question so the other fields are filled in; only id, author and text
      // differ.
      ChatMessage earlier = question;
      earlier.id = QStringLiteral("r");
      earlier.authorId = assistant().id;
      earlier.text = prior;
      messages().prepend(earlier);
      messages().prepend(question);  // a later message: the continued reply stays in its place
    }
    // A continued reply starts with its earlier text; a new one passes an empty prior.
    ReplyWriter writer(QStringLiteral("r"), !prior.isEmpty(), prior);
    QString reasoning;
    // The expected text is built separately from the writer, starting from the same earlier text.
    QString answer = prior;
    for (const auto& batch : c.batches) {
      for (const auto& piece : batch) {
        reasoning += QString::fromUtf8(piece.reasoning);
        answer += QString::fromUtf8(piece.answer);
        writer.addPiece(QString::fromUtf8(piece.reasoning), QString::fromUtf8(piece.answer));
      }
      writer.writeStreamed();
      // Rebuilt in full after every batch, to compare the writer's step-by-step result with a text
      // written at once. The line break appears only when there is an answer to follow the
      // reasoning.
      QString whole = answer;
      if (!reasoning.isEmpty())
        whole = "<think>" + reasoning + "</think>" + (answer.isEmpty() ? QString() : "\n" + answer);
      // The list is newest first. A new reply is put in front, at index 0 of two messages; a
      // continued one keeps index 1 of three, behind the later question.
      const qsizetype at = prior.isEmpty() ? 0 : 1;
      ASSERT_EQ(messages().size(), prior.isEmpty() ? 2 : 3);
      EXPECT_EQ(messages()[at].id, "r");
      EXPECT_EQ(messages()[at].text, whole);
      EXPECT_EQ(writer.text(), whole);
      // Interim metadata must equal what the full text gives, including markers that arrived as
      // answer text and were split across batches.
      EXPECT_EQ(messages()[at].metadata, replyMetadata(whole));
      // Lengths are in QString units, and the answer's length includes the earlier text of a
      // continued reply.
      EXPECT_EQ(writer.reasoningLength(), reasoning.size());
      EXPECT_EQ(writer.answerLength(), answer.size());
    }
  }

  // A turn that fails after a piece it has not written yet still leaves the whole text.
  resetSessionForTesting();
  ReplyWriter writer(QStringLiteral("r"), false);
  writer.addPiece(QString(), QStringLiteral("Half"));
  writer.writeStreamed();
  // Deliberately not followed by writeStreamed(): endFailed() itself has to bring this piece into
  // the message.
  writer.addPiece(QString(), QStringLiteral(" way"));
  writer.endFailed(QStringLiteral("gone"));
  ASSERT_EQ(messages().size(), 1);
  EXPECT_EQ(messages()[0].text, "Half way");
  EXPECT_TRUE(messages()[0].metadata.value("failed").toBool());
  // Leaves no failed reply behind for the tests that follow.
  resetSessionForTesting();
}

// Covers the three limits on the history sent to a local model. Entries go in newest first, and
// messages come out oldest first, ready for a prompt.
TEST(LocalHistoryTest, CountLimitsReserveAndBudget) {
  // Upper bounds are inclusive: a context of 512 allows 6 entries and 513 already allows 12. With
  // the second argument true the limit is 4 at every size.
  const std::pair<qint64, qsizetype> limits[] = {{512, 6}, {513, 12}, {1024, 12}, {1025, 20}, {2048, 20}, {2049, 30}};
  for (const auto& [size, limit] : limits) {
    EXPECT_EQ(local_chat_history::countLimitFor(size, false), limit) << size;
    EXPECT_EQ(local_chat_history::countLimitFor(size, true), 4);
  }
  // A wish for 2048 tokens is cut to 1024, a quarter of 4096. For a context of 300 a quarter would
  // be only 75, yet 128 are kept.
  EXPECT_EQ(local_chat_history::replyReserve(4096, 2048), 1024);
  EXPECT_EQ(local_chat_history::replyReserve(300, 2048), 128);

  // The newest entry is taken whatever its size; the next one stops the walk.
  const QList<HistoryEntry> big = {{true, QString(4000, 'x')}, {false, "older"}};
  // The 4000 characters are kept although they overfill a context of 512, since otherwise the
  // question itself would be lost. "older" is the one entry trimmed.
  auto result = local_chat_history::buildLocalHistory(512, big, 128, 0, false, 0);
  ASSERT_EQ(result.messages.size(), 1);
  EXPECT_EQ(result.trimmedCount, 1);

  // Two abandoned reasoning replies: the newer becomes the placeholder, the older is skipped.
  const QList<HistoryEntry> abandoned = {{true, "q2"},
                                         {false, "<think>never ends"},
                                         {true, "q1"},
                                         {false, "<think>also open"},
                                         {false, "<think>a</think>The answer"}};
  // Five entries become four messages. The finished reply loses its reasoning and keeps "The
  // answer", the newer open reply turns into the placeholder, and the older one is left out, which
  // makes the trimmed count 1.
  result = local_chat_history::buildLocalHistory(8192, abandoned, 512, 0, false, 0);
  ASSERT_EQ(result.messages.size(), 4);
  EXPECT_EQ(result.messages[0].content, "The answer");
  EXPECT_EQ(result.messages[1].content, "q1");
  EXPECT_EQ(result.messages[2].content, "(I ran out of space while reasoning and gave no answer.)");
  EXPECT_EQ(result.messages[3].content, "q2");
  EXPECT_EQ(result.trimmedCount, 1);
}

// Checks that an overlong prompt is shortened from its oldest end, that protected messages stay,
// and that a prompt which cannot fit is reported instead of being cut.
TEST(LocalHistoryTest, FittingDropsTheOldestDroppable) {
  const auto format = [](QList<PromptMessage> messages) -> QCoro::Task<QString> {
    QString prompt;
    for (const auto& m : messages) prompt += m.role + ":" + m.content + "\n";
    co_return prompt;
  };
  // The third field protects a message: "example" stays although it is older than the two long
  // ones, and the 1200 a's, the oldest unprotected turn, must go.
  QList<PromptMessage> messages = {{"system", "sys"},
                                   {"user", "example", true},
                                   {"user", QString(1200, 'a')},
                                   {"assistant", QString(1200, 'b')},
                                   {"user", "now"}};
  local_chat_history::PromptFitResult fit;
  // The lambda is called in place and lives until runTask() returns. That matters, because the
  // coroutine reads its captures through the lambda object.
  ASSERT_TRUE(runTask(
      [&]() -> QCoro::Task<> { fit = co_await local_chat_history::fitPromptToContext(messages, 512, format); }()));
  ASSERT_TRUE(fit.prompt);
  // 384 is 512 less 128, so part of the context stays free for the reply.
  EXPECT_LE(fit.estimatedTokens, 384);
  EXPECT_TRUE(fit.prompt->contains("example"));
  EXPECT_TRUE(fit.prompt->contains("now"));
  EXPECT_FALSE(fit.prompt->contains("aaaa"));
  EXPECT_EQ(messages.size(), 5);  // the caller's list stays

  // Nothing can be dropped here, as neither the system prompt nor the newest message is given up.
  // The prompt stays unset, while the estimate is still filled in.
  QList<PromptMessage> stuck = {{"system", QString(4000, 's')}, {"user", "now"}};
  ASSERT_TRUE(
      runTask([&]() -> QCoro::Task<> { fit = co_await local_chat_history::fitPromptToContext(stuck, 512, format); }()));
  EXPECT_FALSE(fit.prompt);
  EXPECT_GT(fit.estimatedTokens, 1000);

  // Leading spaces are ignored here, whereas ThinkingParser takes a marker after spaces as plain
  // text.
  EXPECT_TRUE(local_chat_history::isCutOffMidThinking("  <think>still going"));
  EXPECT_FALSE(local_chat_history::isCutOffMidThinking("<think>done</think>ok"));
  // When the prompt itself ends with the opening marker, the model's reply comes without it, so it
  // is put back, but not a second time if already present. With false the text stays as it is.
  EXPECT_EQ(local_chat_history::restoreOpenThinking("plan", true), "<think>plan");
  EXPECT_EQ(local_chat_history::restoreOpenThinking("<think>plan", true), "<think>plan");
  EXPECT_EQ(local_chat_history::restoreOpenThinking("plan", false), "plan");
  EXPECT_TRUE(local_chat_history::promptOpensThinking("assistant\n<think>\n"));
}

// Covers the rules around a local turn: shrinking a system prompt, trimming stop sequences, and
// telling whether a reply was cut off.
TEST(LocalTurnRulesTest, SystemPromptCutStopSequencesAndCutOff) {
  const QString before = "Be kind.\n";
  // The header line is what marks the attached part; together with the closing line in after it
  // frames the text that may be shortened.
  const QString document = "=== ATTACHED CONTEXT (1 item) ===\n" + QString(20000, 'd');
  const QString after = "\n=== END ATTACHED CONTEXT ===\nBye";
  // Only the inside of the frame shrinks. The words before it, the closing line and the text after
  // it must come through whole.
  const QString cut = local_turn::fitSystemPrompt(before + document + after, 2048, 10, 512);
  EXPECT_TRUE(cut.startsWith(before));
  EXPECT_TRUE(cut.endsWith(after));
  EXPECT_TRUE(cut.contains("[Document truncated to fit context window]"));
  // Here the 2000 leading characters use up the small context, so the document is replaced by a
  // note instead of being shortened.
  const QString skipped = local_turn::fitSystemPrompt(QString(2000, 'b') + document + after, 800, 10, 512);
  EXPECT_TRUE(skipped.contains("[Attached document too large for context window — skipped]"));
  // Without an attached part the end of the prompt is cut, and a note marks the place.
  const QString plain = local_turn::fitSystemPrompt(QString(20000, 'p'), 1024, 10, 512);
  EXPECT_TRUE(plain.endsWith("...\n[System prompt truncated to fit context window]"));
  EXPECT_EQ(local_turn::fitSystemPrompt("short", 4096, 10, 512), "short");

  // Stop sequences at the start are removed before the text is cut at the next one. Cutting at the
  // first match right away would leave nothing of "Hello".
  EXPECT_EQ(local_turn::cleanStopSequences("</s></s>Hello</s>rest", {"</s>"}), "Hello");
  // 90 of 100 tokens without an end mark means cut off, while a full stop or a count of only 10
  // does not. An unclosed thought is cut off at any count, here 1 of 100, even though it ends with
  // a full stop.
  EXPECT_TRUE(local_turn::isCutOff("an unfinished sentence", 90, 100));
  EXPECT_FALSE(local_turn::isCutOff("a finished sentence.", 90, 100));
  EXPECT_FALSE(local_turn::isCutOff("short", 10, 100));
  EXPECT_TRUE(local_turn::isCutOff("<think>never closed.", 1, 100));
}

// Checks how the context size is chosen: a stored size, then a hint from the model's name, then a
// default.
TEST(ContextManagerTest, SizesByParameterCountAndStats) {
  const std::pair<QString, std::optional<qint64>> hints[] = {
      {"llama2:13b", 8192},   {"qwen2:72b-instruct", 16384}, {"qwen2.5-coder:32b", 16384}, {"llama3.2:3b", 2048},
      {"qwen2.5:1.5b", 2048}, {"mistral:7b", 4096},          {"phi3:14b", 8192},           {"qwen3:30b-a3b", 16384},
      {"gemma2:27b", 8192},   {"llama3", std::nullopt},      {"model-b12", std::nullopt}};
  // The hint follows the number directly before "b". "qwen2.5:1.5b" is read as 1.5 and not 2.5,
  // and "qwen3:30b-a3b" as 30 and not 3. A name without such a number, like "model-b12", gives no
  // hint.
  for (const auto& [name, size] : hints) EXPECT_EQ(ContextManager::sizeHintForModel(name), size) << name.toStdString();

  TempHome home;
  resetSessionForTesting();
  auto& prefs = platform::Preferences::instance();
  // This name gives no hint, so the checks see the default of each mode.
  session().currentModelName = QString("llama3");
  EXPECT_EQ(ContextManager::getContextLimit(), 131072);  // mode unset: the online server
  prefs.setInt("inference_mode", 1);
  // A stored size of 0 counts as not set: "llama3" gets the default 4096, and "x-13b" below gets
  // 8192 from its name.
  prefs.setInt("inference_context_size", 0);
  EXPECT_EQ(ContextManager::getContextLimit(), 4096);
  session().currentModelName = QString("x-13b");
  EXPECT_EQ(ContextManager::getContextLimit(), 8192);

  EXPECT_EQ(ContextManager::estimateTokens(""), 0);
  EXPECT_EQ(ContextManager::estimateTokens("abcd"), 1);
  // Each message is rounded up by itself, so "a" and "b" cost one token each, and the empty entry
  // costs nothing.
  EXPECT_EQ(ContextManager::estimateMessagesTokens({{{"content", "a"}}, {{"content", "b"}}, {}}), 2);
  prefs.setInt("inference_context_size", 1024);
  // With 0 as the second argument nothing is available. The percentage is then a plain 100 instead
  // of a division by zero, and 0 used tokens are not over a limit of 0. The single token in the
  // next call is.
  QVariantMap stats = ContextManager::getContextStats({}, 0);
  EXPECT_EQ(stats.value("available").toLongLong(), 0);
  EXPECT_EQ(stats.value("percentage").toDouble(), 100.0);
  EXPECT_FALSE(stats.value("isOverLimit").toBool());
  stats = ContextManager::getContextStats({{{"content", "a"}}}, 0);
  EXPECT_TRUE(stats.value("isOverLimit").toBool());
  resetSessionForTesting();
}

// Covers how audio attachments are recognised and which messages a regenerate takes out of the
// chat.
TEST(AttachmentAndRegenerateTest, AudioTestsAndTurnRemoval) {
  using audio_attachment::isAudioAttachmentJson;
  // A MIME type outranks the file ending, so this counts as audio despite ".png". Endings are
  // compared without regard to case.
  EXPECT_TRUE(isAudioAttachmentJson({{"mimeType", "audio/ogg"}, {"uri", "x.png"}}));
  EXPECT_TRUE(isAudioAttachmentJson({{"uri", "/tmp/Clip.MP3"}}));
  EXPECT_TRUE(isAudioAttachmentJson({{"uri", "/tmp/clip.Wav"}}));
  // A data URI is not judged by its ending or by the type inside it; without the mimeType key it
  // does not count as audio.
  EXPECT_FALSE(isAudioAttachmentJson({{"uri", "data:audio/wav;base64,AA.wav"}}));
  EXPECT_FALSE(isAudioAttachmentJson({{"uri", "/tmp/photo.png"}}));
  EXPECT_FALSE(isAudioAttachmentJson({}));
  EXPECT_EQ(audio_attachment::audioMimeSubtypeForPath("/a/B.Mp3"), "mp3");
  // Anything other than a known ending, and a path with no ending at all, falls back to "wav".
  EXPECT_EQ(audio_attachment::audioMimeSubtypeForPath("/a/b.m4a"), "wav");
  EXPECT_EQ(audio_attachment::audioMimeSubtypeForPath("/a/b"), "wav");

  const auto text = [](QString id, QString author, QString body) {
    ChatMessage m;
    m.id = id;
    m.authorId = author;
    m.text = body;
    return m;
  };
  ChatMessage image = text("img", "u", "");
  image.kind = ChatMessage::Kind::Image;
  // Newest first, as in the session: two turns, each reply standing before its question.
  QList<ChatMessage> list = {text("r2", "a", "reply"), text("u2", "u", "question"), text("r1", "a", "old"),
                             text("u1", "u", "first")};
  QList<ChatMessage> copy = list;
  // Without an id the newest turn goes. Both "r2" and "u2" are removed, and the question's text is
  // returned so it can be sent again.
  EXPECT_EQ(regenerate::removeTurnForRegenerate(copy, "u", std::nullopt), QString("question"));
  ASSERT_EQ(copy.size(), 2);
  EXPECT_EQ(copy[0].id, "r1");
  copy = list;
  // With an id only that turn goes, here "r1" and "u1", while the newer turn stays.
  EXPECT_EQ(regenerate::removeTurnForRegenerate(copy, "u", QString("r1")), QString("first"));
  ASSERT_EQ(copy.size(), 2);
  EXPECT_EQ(copy[0].id, "r2");
  QList<ChatMessage> withImage = {text("r", "a", "reply"), image};
  // The message before this reply is an image with no text to send again, so nothing is returned
  // and the list must stay untouched.
  EXPECT_FALSE(regenerate::removeTurnForRegenerate(withImage, "u", QString("r")));
  EXPECT_EQ(withImage.size(), 2);
  QList<ChatMessage> empty;
  EXPECT_FALSE(regenerate::removeTurnForRegenerate(empty, "u", std::nullopt));
}

// Covers both sources of a chat title: the first words of the message, and a title written by the
// model.
TEST(TitleTest, WordHeuristicAndServerCleanUp) {
  const std::pair<QString, QString> titles[] = {
      {"Can you please explain quantum computing to me?", "Explain Quantum Computing To Me"},
      {"How do I fix my bike", "Fix My Bike"},
      {"can you help me", "Can You Help Me"},
      {"please write one two three four five six seven eight", "Write One Two Three Four Five"},
  };
  // Leading filler is dropped and at most six words are kept. "can you help me" stays whole, since
  // dropping the filler would leave just "help me".
  for (const auto& [message, title] : titles) EXPECT_EQ(sender::titleFromFirstWords(message), title);
  // Models wrap titles in extras, so a "Title:" prefix, bold marks and tags are removed, and a
  // line break becomes a space.
  EXPECT_EQ(sender::cleanServerTitle("Title: Weather Chat"), "Weather Chat");
  EXPECT_EQ(sender::cleanServerTitle("**Weather Chat**"), "Weather Chat");
  EXPECT_EQ(sender::cleanServerTitle("Weather\nChat <b>now</b>"), "Weather Chat now");
  EXPECT_EQ(sender::firstFiveWords("  one two  three four five six"), "one two three four five");
}

// Feeds the parser the same kind of lines in different cuts, because network reads do not respect
// line or character borders.
TEST(NdjsonChatParserTest, IncrementalLinesTable) {
  struct Case {
    const char* name;
    // Each entry is one feed() call.
    QList<QByteArray> reads;
    QStringList contents;  // per chunk
    std::optional<QString> error;
  };
  const QByteArray hello = R"({"message":{"role":"assistant","content":"Hello"},"done":false})";
  const QByteArray done =
      R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","eval_count":3,"eval_duration":1000000})";
  const QByteArray cafe = QString(R"({"message":{"content":"café 🎉"}})").toUtf8();
  // The byte 0xF0 starts the four-byte emoji, so the cut falls between its second and third byte.
  // The parser must join bytes before decoding them, or the character is lost.
  const qsizetype split = cafe.indexOf("\xf0") + 2;  // inside the emoji
  // Blank lines, text that is not JSON and a JSON array are skipped quietly, but an object with a
  // wrongly typed field is an error. A null error still counts as one and gets a general text.
  const Case cases[] = {
      {"two lines", {hello + "\n" + done + "\n"}, {"Hello", ""}, std::nullopt},
      {"no final line feed", {hello + "\n" + done}, {"Hello", ""}, std::nullopt},
      {"error text", {hello + "\n" + R"({"error":"model not found"})" + "\n"}, {"Hello"}, QString("model not found")},
      {"null error",
       {R"({"error":null})"
        "\n"},
       {},
       QString("Ollama error")},
      {"junk skipped", {hello + "\n\n  \nnot json\n[1,2]\n" + done + "\n"}, {"Hello", ""}, std::nullopt},
      {"split UTF-8", {cafe.left(split), cafe.mid(split) + "\n"}, {QString::fromUtf8("café 🎉")}, std::nullopt},
      {"split line", {hello.left(10), hello.mid(10), "\n"}, {"Hello"}, std::nullopt},
      {"wrong type",
       {R"({"eval_count":"3"})"
        "\n"},
       {},
       QString("Invalid \"eval_count\" in the server's reply")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NdjsonChatParser parser;
    QList<OllamaChatChunk> chunks;
    std::optional<QString> error;
    try {
      for (const auto& read : c.reads) {
        // feed() returns the chunks read before a server error and holds the error back until
        // rethrow(). Calling them in this order keeps the "Hello" that came ahead of the failure.
        chunks += parser.feed(read);
        parser.rethrow();
      }
      // Handles a last line that came without a line feed. It stays inside the try block, as that
      // line may hold an error too.
      chunks += parser.finish();
    } catch (const OnlineServerError& e) {
      error = QString::fromUtf8(e.what());
    }
    EXPECT_EQ(error, c.error);
    QStringList contents;
    for (const auto& chunk : chunks) contents.append(chunk.content);
    EXPECT_EQ(contents, c.contents);
  }
  NdjsonChatParser parser;
  const auto chunks = parser.feed(done + "\n");
  ASSERT_EQ(chunks.size(), 1);
  EXPECT_TRUE(chunks[0].done);
  EXPECT_EQ(chunks[0].doneReason, QString("stop"));
  EXPECT_EQ(chunks[0].evalCount, 3);
  EXPECT_EQ(chunks[0].evalDuration, 1000000);
  // A figure missing from the line stays unset and is not reported as 0.
  EXPECT_FALSE(chunks[0].promptEvalCount);

  NdjsonChatParser capped;
  // One byte over the limit without a line feed. This error comes straight from feed(), with no
  // rethrow() needed, so an endless line cannot keep filling the buffer.
  EXPECT_THROW(capped.feed(QByteArray(NdjsonChatParser::kMaxLineBytes + 1, 'x')), OnlineServerError);
}

// An interrupted stream resumes by itself only within five minutes, and the limit is exclusive:
// 299 seconds pass, 300 do not.
TEST(StreamResumeTest, FiveMinutesAndBackend) {
  auto& resume = StreamResumeManager::instance();
  // The manager is shared by the whole process, so the state is cleared at the start and again at
  // the end.
  resume.clearResumeState();
  EXPECT_FALSE(resume.getResumeRequest());
  resume.saveInterruptedStream({}, "m1", "partial", "q", "offline");
  // Taken once and passed to both checks, so time spent in the test cannot shift the border.
  const QDateTime now = QDateTime::currentDateTime();
  resume.setInterruptedAtForTesting(now.addSecs(-299));
  EXPECT_TRUE(resume.shouldAutoResumeAt(now));
  resume.setInterruptedAtForTesting(now.addSecs(-300));
  EXPECT_FALSE(resume.shouldAutoResumeAt(now));
  // The age limit applies only to resuming automatically; the saved request can still be read
  // after 300 seconds.
  const auto request = resume.getResumeRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->value("backend").toString(), "offline");
  resume.clearResumeState();
  EXPECT_FALSE(resume.hasInterruptedStream());
}

}  // namespace
}  // namespace corvelle::test
