/*
 * Checks the rules behind the chat column without building its widgets: widths and grouping, the
 * routing of a composed text, dictation, suggestions, the context meter and attachment texts.
 * RoutingFixture fills a ComposerRouter's routes with recorders, so a send ends in lists that the
 * test reads. Each routing test completes the routes before it builds the router and steers later
 * answers through captured locals. Routing reads and changes the global session, which the fixture
 * resets around each test, and runTask() drives a coroutine so that the checks can follow it in
 * order.
 */
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "conversation/attachment_capabilities.h"
#include "conversation/chat_column_layout.h"
#include "conversation/composer_dictation.h"
#include "conversation/composer_send.h"
#include "conversation/context_usage.h"
#include "conversation/suggestions.h"
#include "conversation/usage_teaser.h"
#include "personas/persona_manager.h"
#include "platform/preferences.h"

#include <QKeyEvent>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::runTask;

TEST(ChatColumnLayout, MessageWidthRules) {
  struct Case {
    MessageWidthInputs in;
    int expected;
  };
  // Fractions are cut, not rounded: 894 × 0.9 is 804.6 and gives 804, and 1194 × 0.9 is 1074.6 and
  // gives 1074. A list of 2000 is too wide to matter, so there the window decides. In the last row
  // the list decides: 500 is less than the 637 that a window of 700 would allow.
  const Case cases[] = {
      {{1400, 1100, true, true, false}, 920},   // shell: capped at 920
      {{1400, 800, true, true, false}, 832},    // shell: 800 × 1.04
      {{1200, 2000, false, true, false}, 804},  // desktop without shell: (1200 − 306) × 0.9
      {{1200, 2000, false, true, true}, 1074},  // collapsed sidebar: (1200 − 6) × 0.9
      {{800, 2000, false, false, false}, 768},  // ≥ 768: 800 × 0.96
      {{700, 2000, false, false, false}, 637},  // < 768: 700 × 0.91
      {{700, 500, false, false, false}, 500},   // 500 × (0.94 + 0.06)
  };
  for (const auto& c : cases) EXPECT_EQ(messageWidth(c.in), c.expected) << c.in.windowWidth << " " << c.in.listWidth;
  // The ratio changes exactly at 768, which already belongs to the wider class.
  EXPECT_DOUBLE_EQ(messageWidthRatio(768), 0.98);
  EXPECT_DOUBLE_EQ(messageWidthRatio(767), 0.94);
}

TEST(ChatColumnLayout, BottomHeadersGroupsAndDraft) {
  // The view counts as at the bottom up to and including a distance of 100.
  EXPECT_TRUE(isAtBottom(0));
  EXPECT_TRUE(isAtBottom(100));
  EXPECT_FALSE(isAtBottom(100.5));
  // A gap of exactly 900000 ms, 15 minutes, needs no new header; one millisecond more does.
  EXPECT_FALSE(needsDateHeader(0, 900000));
  EXPECT_TRUE(needsDateHeader(0, 900001));
  // Messages group when the author is the same and they are less than 60000 ms apart. A full
  // minute already splits them, and so does another author after only 10 ms.
  EXPECT_TRUE(sameGroup(QStringLiteral("a"), 0, QStringLiteral("a"), 59999));
  EXPECT_FALSE(sameGroup(QStringLiteral("a"), 0, QStringLiteral("a"), 60000));
  EXPECT_FALSE(sameGroup(QStringLiteral("a"), 0, QStringLiteral("b"), 10));
  // 150 characters fit unchanged. With 151 the last one gives way to three dots, so the preview is
  // then 153 long.
  EXPECT_EQ(templateDraftPreview(QString(150, QLatin1Char('x'))), QString(150, QLatin1Char('x')));
  EXPECT_EQ(templateDraftPreview(QString(151, QLatin1Char('x'))),
            QString(150, QLatin1Char('x')) + QStringLiteral("..."));
}

namespace {

// Records what the router hands to the turn pipeline.
struct RoutingFixture : ::testing::Test {
  corvelle::test::TempHome home;
  QList<std::pair<QString, std::optional<QString>>> sent;
  QStringList snacks;
  QList<std::pair<QString, QString>> assigned;
  ComposerRoutes routes;

  void SetUp() override {
    resetSessionForTesting();
    routes.send = [this](QString text, std::optional<QString> add) -> QCoro::Task<> {
      sent.append({text, add});
      // The turn creates the chat of a first message.
      if (!session().currentChatUuid) session().currentChatUuid = QStringLiteral("new-chat");
      co_return;
    };
    // Keeps the text alone; the number and the tone are not checked.
    routes.snackBar = [this](const QString& text, int, SnackTone) { snacks << text; };
    routes.assignKnowledgeBase = [this](QString base, QString chat) -> QCoro::Task<> {
      assigned.append({base, chat});
      co_return;
    };
  }
  void TearDown() override { resetSessionForTesting(); }

  // Puts one document and one web page into the session, in that order, which is also the order of
  // their lines in the sent text.
  void addAttachments() {
    auto m = std::make_shared<AttachmentContextManager>();
    m->add(ChatAttachment(QStringLiteral("1"), AttachmentType::Document, QStringLiteral("a.txt"), QStringLiteral("A")));
    m->add(ChatAttachment(QStringLiteral("2"), AttachmentType::WebUrl, QStringLiteral("Page"), QStringLiteral("B"),
                          QStringLiteral("https://x.test")));
    session().attachmentContext = m;
  }
};

}  // namespace

TEST_F(RoutingFixture, AttachmentsGoIntoTheSystemAdditionAndTheirLinesInFront) {
  addAttachments();
  // Read before the send, because sending empties the manager.
  const QString block = session().attachmentContext->getCombinedContext();
  ComposerRouter router(routes);
  ASSERT_TRUE(runTask(router.handleSend(QStringLiteral("hello"))));
  ASSERT_EQ(sent.size(), 1);
  // One line for each attachment, then an empty line, then what was typed. The contents travel
  // separately, as the system addition.
  EXPECT_EQ(sent[0].first, QStringLiteral("📎 a.txt\n📎 Page\n\nhello"));
  EXPECT_EQ(sent[0].second, block);
  // Four characters count as one token, rounded up: 9 characters give (9 + 3) / 4 = 3.
  EXPECT_EQ(session().extraContextTokens, (block.size() + 3) / 4);
  EXPECT_TRUE(session().attachmentContext->isEmpty());
}

TEST_F(RoutingFixture, SlashCommandsRegenerateAndIdleGate) {
  addAttachments();
  QString ran;
  // Claims /help and whatever starts with /regen. Other texts with a slash fall through to the
  // ordinary send.
  routes.isSlashCommand = [](const QString& t) {
    return t.startsWith(QStringLiteral("/regen")) || t == QStringLiteral("/help");
  };
  // Two kinds of outcome: plain text is shown in the snack bar, while text behind the
  // __REGENERATE__: mark is sent as the next message.
  routes.runSlashCommand = [&](QString text) -> QCoro::Task<SlashCommandOutcome> {
    ran = text;
    if (text == QStringLiteral("/help")) co_return SlashCommandOutcome{QStringLiteral("Commands: …"), true};
    co_return SlashCommandOutcome{QStringLiteral("__REGENERATE__:what is 2+2"), false};
  };
  ComposerRouter router(routes);
  ASSERT_TRUE(runTask(router.handleSend(QStringLiteral("/help"))));
  EXPECT_EQ(ran, QStringLiteral("/help"));
  EXPECT_TRUE(sent.isEmpty());
  EXPECT_EQ(snacks, QStringList{QStringLiteral("Commands: …")});
  EXPECT_EQ(session().attachmentContext->count(), 2);  // kept for the next message

  ASSERT_TRUE(runTask(router.handleSend(QStringLiteral("/regenerate"))));
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].first, QStringLiteral("what is 2+2"));
  // A regenerated question goes out without a system addition, even though attachments were
  // waiting.
  EXPECT_FALSE(sent[0].second.has_value());

  // An unknown command is an ordinary message.
  ASSERT_TRUE(runTask(router.handleSend(QStringLiteral("/nosuch thing"))));
  // Only the end is compared, which leaves room for attachment lines in front of the text.
  EXPECT_TRUE(sent.last().first.endsWith(QStringLiteral("/nosuch thing")));

  session().replyIdle = false;
  ASSERT_TRUE(runTask(router.handleSend(QStringLiteral("ignored"))));
  // The call completes but drops the text while a reply is running. The two entries are the
  // regenerated question and the unknown command.
  EXPECT_EQ(sent.size(), 2);
}

TEST_F(RoutingFixture, RetrievalPromptsAndFailures) {
  session().ragModeEnabled = true;
  session().currentChatUuid = QStringLiteral("chat");
  // The search route reads this through a reference, so each step below sets the next result
  // without a new router. It must hold a value before a send that searches, because the route
  // dereferences it.
  std::optional<KnowledgeSearchOutcome> answer;
  QString query;
  routes.knowledgeBaseForChat = [](const QString& chat) -> std::optional<QString> {
    return chat == QLatin1String("chat") ? std::optional<QString>(QStringLiteral("kb")) : std::nullopt;
  };
  routes.searchKnowledgeBase = [&](QString, QString q) -> QCoro::Task<KnowledgeSearchOutcome> {
    query = q;
    KnowledgeSearchOutcome copy = *answer;  // co_return moves from what it is given
    co_return copy;
  };
  // Switches between the two prompts: the short one for the local engine and the long, strict one
  // for others.
  bool local = true;
  routes.localEngineActive = [&]() -> QCoro::Task<bool> { co_return local; };
  // Allows 4096 characters of passages, so the short text here passes uncut.
  routes.localContextSize = []() -> qint64 { return 2048; };
  addAttachments();
  const QString block = session().attachmentContext->getCombinedContext();
  ComposerRouter router(routes);

  // The first field is the error and the second the passages; here there is no error.
  answer = KnowledgeSearchOutcome{std::nullopt, QStringLiteral("Relevant context from your documents:\nX")};
  ASSERT_TRUE(runTask(router.handleSend(QStringLiteral("question"))));
  EXPECT_EQ(query, QStringLiteral("question"));
  // The attachments come first, then an empty line, then the passages inside the short prompt.
  EXPECT_EQ(sent.last().second,
            block + QStringLiteral("\n\nAnswer using ONLY this information from the user's documents:\n\n"
                                   "Relevant context from your documents:\nX\n\n"
                                   "If incomplete, say what's missing. Be concise."));

  local = false;
  ASSERT_TRUE(runTask(router.handleSend(QStringLiteral("again"))));
  ASSERT_EQ(sent.size(), 2);
  ASSERT_TRUE(sent.last().second.has_value())
      << snacks.join(QLatin1Char('|')).toStdString() << " q=" << query.toStdString();
  // Starts directly with the instructions: the first send used up the attachments, so no block
  // stands in front.
  EXPECT_TRUE(sent.last().second->startsWith(QStringLiteral("# IMPORTANT INSTRUCTIONS - READ CAREFULLY\n\nYou MUST")));
  EXPECT_TRUE(sent.last().second->endsWith(QStringLiteral(
      "X\n\n## Response Guidelines (STRICT):\n1. Answer ONLY using the information above - do NOT use your "
      "general knowledge\n2. If the documents fully answer the question, provide a complete answer\n3. If "
      "the information is incomplete, say: \"Based on the provided documents, [what you found], but they "
      "don't contain information about [what's missing]\"\n4. Cite sources when possible: \"According to "
      "[Document Name], ...\"\n5. If multiple documents have conflicting information, mention both "
      "perspectives\n6. If NO relevant information is found, say: \"I don't find this information in your "
      "documents\"\n7. Be concise but complete - don't add unnecessary information\n\nNow answer the user's "
      "question based strictly on the documents above.")));

  // A failed search is reported but does not hold the message back; it goes out without a system
  // addition.
  answer = KnowledgeSearchOutcome{QStringLiteral("index missing"), QString()};
  ASSERT_TRUE(runTask(router.handleSend(QStringLiteral("q3"))));
  EXPECT_EQ(snacks.last(), QStringLiteral("RAG search failed: index missing"));
  EXPECT_FALSE(sent.last().second.has_value());

  // Neither error nor passages means that nothing was found. That gets its own notice, and the
  // question is still sent.
  answer = KnowledgeSearchOutcome{};
  ASSERT_TRUE(runTask(router.handleSend(QStringLiteral("q4"))));
  EXPECT_EQ(snacks.last(), QStringLiteral("No relevant information found in knowledge base"));
  EXPECT_EQ(sent.last().first, QStringLiteral("q4"));
}

TEST_F(RoutingFixture, PendingBaseIsAssignedToTheChatTheFirstSendCreated) {
  session().ragModeEnabled = true;
  // There is no chat yet, so the chosen base waits in the session.
  session().ragKnowledgeBaseId = QStringLiteral("kb");
  routes.searchKnowledgeBase = [](QString, QString) -> QCoro::Task<KnowledgeSearchOutcome> {
    co_return KnowledgeSearchOutcome{};
  };
  ComposerRouter router(routes);
  ASSERT_TRUE(runTask(router.handleSend(QStringLiteral("first"))));
  ASSERT_EQ(assigned.size(), 1);
  // The id "new-chat" is set only inside the send route, so the assignment must come after the
  // send. Done earlier, it would have no chat to name.
  EXPECT_EQ(assigned[0], std::make_pair(QStringLiteral("kb"), QStringLiteral("new-chat")));
  // Cleared once assigned, so the next new chat does not inherit the base.
  EXPECT_FALSE(session().ragKnowledgeBaseId.has_value());
}

TEST_F(RoutingFixture, TemplateSendTakesAttachmentsButNeverSearches) {
  // With retrieval on and a base chosen, an ordinary send would search. This makes the untouched
  // flag below meaningful.
  session().ragModeEnabled = true;
  session().ragKnowledgeBaseId = QStringLiteral("kb");
  bool searched = false;
  routes.searchKnowledgeBase = [&](QString, QString) -> QCoro::Task<KnowledgeSearchOutcome> {
    searched = true;
    co_return KnowledgeSearchOutcome{};
  };
  addAttachments();
  // sendTemplate() takes no text: it reads the draft from the session and clears it when sent.
  session().templateDraft = QStringLiteral("Summarize it");
  ComposerRouter router(routes);
  ASSERT_TRUE(runTask(router.sendTemplate()));
  EXPECT_FALSE(searched);
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].first, QStringLiteral("📎 a.txt\n📎 Page\n\nSummarize it"));
  EXPECT_FALSE(session().templateDraft.has_value());
}

TEST(RetrievalBudget, LocalCutRules) {
  // Context 2048: budget 4096 characters.
  QString early = QString(700, QLatin1Char('a')) + QStringLiteral("\n\n") + QString(4298, QLatin1Char('b'));
  EXPECT_EQ(fitPassagesForLocal(early, 2048),
            QString(700, QLatin1Char('a')) + QStringLiteral("\n\n[Additional context truncated for local model]"));
  // The break at 4200 lies beyond the 4096 budget and cannot be used. The cut then falls at 4046,
  // which is 50 short of the budget and leaves room for the note.
  QString late = QString(4200, QLatin1Char('a')) + QStringLiteral("\n\n") + QString(800, QLatin1Char('b'));
  EXPECT_EQ(fitPassagesForLocal(late, 2048),
            QString(4046, QLatin1Char('a')) + QStringLiteral("\n\n[Context truncated]"));
  // Without any break the same fixed cut at 4046 applies.
  EXPECT_EQ(fitPassagesForLocal(QString(5000, QLatin1Char('c')), 2048),
            QString(4046, QLatin1Char('c')) + QStringLiteral("\n\n[Context truncated]"));
  // A break before character 500 does not count.
  QString tooEarly = QString(100, QLatin1Char('a')) + QStringLiteral("\n\n") + QString(4900, QLatin1Char('b'));
  EXPECT_TRUE(fitPassagesForLocal(tooEarly, 2048).endsWith(QStringLiteral("[Context truncated]")));
  EXPECT_EQ(fitPassagesForLocal(QStringLiteral("short"), 2048), QStringLiteral("short"));
  // Rounds up: (5 + 3) / 4 = 2.
  EXPECT_EQ(tokenEstimate(QStringLiteral("abcde")), 2);
  // The mark is removed from the front; a text without it gives no value, which tells an ordinary
  // answer from a request to regenerate.
  EXPECT_EQ(regenerateText(QStringLiteral("__REGENERATE__:hi")), QStringLiteral("hi"));
  EXPECT_FALSE(regenerateText(QStringLiteral("hi")).has_value());
}

// The arguments are the shell flag, the key, its modifiers and a flag that holds the send back
// when true. Outside the shell a plain Return does not send, but Ctrl+Return does.
TEST(ComposerKeys, EnterSendsOnlyInTheShellWithoutShift) {
  EXPECT_TRUE(composerKeySends(true, Qt::Key_Return, Qt::NoModifier, false));
  // Enter on the number pad carries KeypadModifier, which must not count as a modifier that
  // prevents sending.
  EXPECT_TRUE(composerKeySends(true, Qt::Key_Enter, Qt::KeypadModifier, false));
  EXPECT_FALSE(composerKeySends(true, Qt::Key_Return, Qt::ShiftModifier, false));
  EXPECT_FALSE(composerKeySends(true, Qt::Key_Return, Qt::NoModifier, true));
  EXPECT_FALSE(composerKeySends(false, Qt::Key_Return, Qt::NoModifier, false));
  EXPECT_TRUE(composerKeySends(false, Qt::Key_Return, Qt::ControlModifier, false));
  EXPECT_FALSE(composerKeySends(true, Qt::Key_A, Qt::NoModifier, false));
}

namespace {
// A recogniser that hands over the results a test gives it.
struct ScriptedRecognizer : SpeechRecognizer {
  std::function<void(const QString&, bool)> onResult;
  // Makes listen() fail without storing the callback, like a recogniser that cannot start.
  bool refuse = false;
  int stops = 0;
  bool listen(const Options&, std::function<void(const QString&, bool)> cb) override {
    if (refuse) return false;
    onResult = std::move(cb);
    return true;
  }
  void stop() override { ++stops; }
};
}  // namespace

TEST(ComposerDictation, DictationInsertsAtTheCursorAndMemosSend) {
  ScriptedRecognizer recognizer;
  ComposerDictation d;
  // Position 9 is right after the comma of "Dear Sam,", in the middle of the text, so the words
  // must go in there and not at the end.
  FieldEdit field{QStringLiteral("Dear Sam, thanks"), 9};
  QStringList sentMemos, notes;
  // The dictation reaches the field only through these two callbacks, so a plain value can stand
  // for the widget.
  d.readField = [&]() { return field; };
  d.writeField = [&](const FieldEdit& e) { field = e; };
  d.sendMemo = [&](const QString& t) { sentMemos << t; };
  d.notify = [&](const QString& t) { notes << t; };
  EXPECT_FALSE(d.available());
  d.micTapped();  // no recogniser: nothing
  EXPECT_FALSE(d.listening());

  d.setRecognizer(&recognizer);
  d.micTapped();
  ASSERT_TRUE(d.listening());
  recognizer.onResult(QStringLiteral("see you"), false);
  // The final words replace the interim ones; otherwise "see you" would appear twice.
  recognizer.onResult(QStringLiteral("see you soon"), true);
  EXPECT_EQ(field.text, QStringLiteral("Dear Sam, see you soon thanks"));
  // A space is added in front of the 12 characters of "see you soon": 9 + 13 = 22. The space
  // before "thanks" was already there and is not doubled.
  EXPECT_EQ(field.cursor, 22);
  EXPECT_FALSE(d.listening());

  d.startMemo();
  // Interim words are enough to start the silence timer.
  recognizer.onResult(QStringLiteral("buy milk"), false);
  EXPECT_TRUE(d.memoSilenceTimerRunning());
  // Called by hand in place of the timer, so the test does not wait. The interim words are sent,
  // although no final result came.
  d.memoSilenceElapsed();
  EXPECT_EQ(sentMemos, QStringList{ComposerDictation::memoPrompt(QStringLiteral("buy milk"))});
  EXPECT_TRUE(sentMemos[0].endsWith(QStringLiteral("Be concise.\n\nVoice notes: buy milk")));

  d.startMemo();
  // No words were heard since startMemo(), so the person gets a notice in place of a sent memo.
  d.stopMemoAndSend();
  EXPECT_EQ(notes, QStringList{QStringLiteral("No speech detected.")});

  // When the recogniser refuses to start, the dictation must not stay in its listening state.
  recognizer.refuse = true;
  d.micTapped();
  EXPECT_FALSE(d.listening());
}

TEST(Suggestions, TableAndLabelFallback) {
  const auto& rows = suggestionCategories();
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[0].id, QStringLiteral("learn"));
  EXPECT_EQ(rows[3].id, QStringLiteral("brainstorm"));
  for (const auto& row : rows) {
    // In the language of the test the localized texts equal the ones in the table, so a change to
    // one side alone shows up here.
    EXPECT_EQ(localizedSuggestionLabel(row), row.label);
    EXPECT_EQ(localizedSuggestionPrompts(row), row.prompts);
  }
  // An id that is not in the table has no localized text, so the category's own label and prompts
  // are used.
  SuggestionCategory other{
      QStringLiteral("travel"), QStringLiteral("Plan a trip"), QString(), {QStringLiteral("p")}, {}};
  EXPECT_EQ(localizedSuggestionLabel(other), QStringLiteral("Plan a trip"));
  EXPECT_EQ(localizedSuggestionPrompts(other), QStringList{QStringLiteral("p")});
  // The first argument wins, then the second, and with neither the text names no model.
  EXPECT_EQ(modelLoadingText({}, {}), QStringLiteral("Loading model..."));
  EXPECT_EQ(modelLoadingText({}, QStringLiteral("qwen:7b")), QStringLiteral("Loading qwen:7b..."));
  EXPECT_EQ(modelLoadingText(QStringLiteral("Qwen"), QStringLiteral("qwen:7b")), QStringLiteral("Loading Qwen..."));
}

TEST(ContextMeter, LevelsFormattingTooltipAndNotices) {
  // A limit belongs to the lower level: 80 is still amber and 95 still orange, and the next level
  // starts just above. Values below 0 or over 100 take the level at that end.
  EXPECT_EQ(contextLevel(0), ContextLevel::Green);
  EXPECT_EQ(contextLevel(50), ContextLevel::Green);
  EXPECT_EQ(contextLevel(80), ContextLevel::Amber);
  EXPECT_EQ(contextLevel(80.01), ContextLevel::Orange);
  EXPECT_EQ(contextLevel(95), ContextLevel::Orange);
  EXPECT_EQ(contextLevel(95.01), ContextLevel::Red);
  EXPECT_EQ(contextLevel(250), ContextLevel::Red);
  EXPECT_EQ(contextLevel(-3), ContextLevel::Green);

  // Counts below 10000 are written out. From there whole thousands lose the decimal and others
  // keep one, so 10000 is "10K" but 10040 is "10.0K".
  const std::pair<qint64, const char*> counts[] = {{9999, "9999"},   {10000, "10K"},    {10040, "10.0K"},
                                                   {12345, "12.3K"}, {1500000, "1.5M"}, {2000000, "2M"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(formatTokenCount(n), QLatin1String(text)) << n;
  // A string is not parsed, even when it holds a number; it counts as 0.
  EXPECT_EQ(safeDouble(QVariant(QStringLiteral("12"))), 0);
  EXPECT_EQ(safeDouble(QVariant(7)), 7);

  // available is the limit less the reserve, 4096 - 1024 = 3072, and the tooltip measures against
  // it. 84.6 is shown rounded, as 85.
  ContextStats s = contextStatsFromMap({{QStringLiteral("limit"), 4096},
                                        {QStringLiteral("used"), 2600},
                                        {QStringLiteral("available"), 3072},
                                        {QStringLiteral("reserved"), 1024},
                                        {QStringLiteral("percentage"), 84.6},
                                        {QStringLiteral("messageCount"), 3},
                                        {QStringLiteral("systemTokenOverhead"), 40}});
  EXPECT_EQ(contextTooltip(s), QStringLiteral("Context: 2600 / 3072 tokens (85%) (incl. attachments)"));
  EXPECT_EQ(contextNotice(s), ContextNotice::Approaching);
  // The same kind of load in a large window: at 90 percent of 128000 no notice appears, and at 5
  // percent the one about plenty of room does.
  s.limit = 128000;
  s.percentage = 90;
  EXPECT_EQ(contextNotice(s), ContextNotice::None);
  s.percentage = 5;
  EXPECT_EQ(contextNoticeText(contextNotice(s), s),
            QStringLiteral("Large context window (128K tokens). Plenty of room for extended conversations."));
  // Missing entries and a percentage that is not a number both become 0, so the tooltip still has
  // values to show.
  const ContextStats empty = contextStatsFromMap({{QStringLiteral("percentage"), QStringLiteral("n/a")}});
  EXPECT_EQ(contextTooltip(empty), QStringLiteral("Context: 0 / 0 tokens (0%)"));
  // A 512-token window is smaller than the reply's reserve: the total is the window, not -512.
  const ContextStats tiny = contextStatsFromMap({{QStringLiteral("limit"), 512},
                                                 {QStringLiteral("used"), 695},
                                                 {QStringLiteral("available"), -512},
                                                 {QStringLiteral("percentage"), 100.0}});
  EXPECT_EQ(contextTooltip(tiny), QStringLiteral("Context: 695 / 512 tokens (100%)"));
}

TEST(UsageTeaser, Text) {
  // No messages means no teaser, even with a cost recorded.
  EXPECT_FALSE(usageTeaserText(nlohmann::ordered_json{{"message_count", 0}, {"total_cost", 1.5}}).has_value());
  // The cost has two decimals, so 0.004 shows as $0.00, and a missing cost reads the same.
  EXPECT_EQ(usageTeaserText(nlohmann::ordered_json{{"message_count", 1}, {"total_cost", 0.004}}),
            QStringLiteral("$0.00·  1 msgs"));
  EXPECT_EQ(usageTeaserText(nlohmann::ordered_json{{"message_count", 12}}), QStringLiteral("$0.00·  12 msgs"));
  // A null JSON value gives no teaser either.
  EXPECT_FALSE(usageTeaserText(nlohmann::ordered_json()).has_value());
}

TEST(AttachmentMenuRules, AudioLimitQuickActionsAndDocuments) {
  // 15728640 is 15 × 1024 × 1024 bytes; the limit itself is still accepted.
  EXPECT_TRUE(audioFileAccepted(15728640));
  EXPECT_FALSE(audioFileAccepted(15728641));
  // The attachment type picks the noun in the prompt: "video" here and "article" for the web page
  // below.
  EXPECT_EQ(quickActionPrompt(QStringLiteral("summarize"), AttachmentType::YoutubeUrl),
            QStringLiteral(
                "Please provide a concise summary of the attached video. Focus on the main points and key takeaways."));
  EXPECT_TRUE(
      quickActionPrompt(QStringLiteral("analyze"), AttachmentType::WebUrl)
          .startsWith(QStringLiteral("Please analyze the attached article in detail. Include:\n1. Main themes")));
  EXPECT_EQ(quickActionReadyText(QStringLiteral("keypoints")), QStringLiteral("Keypoints prompt ready - press send!"));
  EXPECT_EQ(
      videoAttachmentContent(QStringLiteral("D"), QStringLiteral("id1"), QStringLiteral("T")),
      QStringLiteral("D\n\nVideo ID: id1\nThumbnail: T\n\nNote: Full transcript requires YouTube API integration.\n"));
  corvelle::test::TempHome home;
  QFile f(home.file(QStringLiteral("notes.md")));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("# Notes\nü\n");
  // Closing writes the buffered bytes to disk before the file is read back through its name.
  f.close();
  EXPECT_EQ(readTextDocument(f.fileName()).text, QStringLiteral("# Notes\nü\n"));
  // This file was never created, yet the error names its type: the extension is checked before the
  // file is opened.
  EXPECT_EQ(readTextDocument(home.file(QStringLiteral("x.docx"))).error, QStringLiteral("Unsupported file type: docx"));
}

// The ring counts the active persona's prompt, or the person's own system text when set.
TEST(ContextUsage, TheSystemEntryIsThePersonasPromptUnlessACustomTextIsSet) {
  corvelle::test::TempHome home;
  resetSessionForTesting();
  auto& prefs = corvelle::platform::Preferences::instance();
  // Set after the reset and before any count, so that the system text written below is read from
  // the same preferences.
  session().sharedPrefs = &prefs;
  PersonaManager::resetForTesting();
  PersonaManager::initialize();
  // Switches the persona, then counts afresh; nothing else changes between calls, so a difference
  // comes from the prompt.
  const auto usedWith = [](const char* persona) {
    PersonaManager::setPersona(QString::fromLatin1(persona));
    return currentContextStats().used;
  };
  const qint64 concise = usedWith("concise");
  const qint64 visual = usedWith("visual_explainer");
  // At about four characters a token, 2,000 characters are some 500 tokens, so a margin of 300
  // leaves room for small edits to either prompt.
  EXPECT_GT(visual, concise + 300);  // that prompt is over 2,000 characters longer
  prefs.setString(QStringLiteral("system"), QStringLiteral("Answer in French."));
  // The custom text takes the place of the persona's prompt and is not added to it, so switching
  // personas no longer changes the count.
  EXPECT_EQ(usedWith("concise"), usedWith("visual_explainer"));
  // The persona and the session outlive the test, so both are put back for whichever test runs
  // next.
  PersonaManager::resetForTesting();
  resetSessionForTesting();
}
