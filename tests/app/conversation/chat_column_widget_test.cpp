/*
 * Drives the chat column as live widgets: key presses, clicks, a held mouse button and menu
 * actions go in, and the checks read child widgets by object name, the global session() and the
 * texts that reach the send route. Host builds a column around three empty slots and replaces the
 * send route with a recorder, so no real turn runs. The session is shared by the whole process, so
 * the fixture resets it before and after each test, and refresh() makes the widgets follow a
 * change made to it directly. Effects that arrive through the event loop need processEvents() or
 * waitUntil() before they are read.
 */
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "conversation/composer_dictation.h"
#include "conversation/ui/attachment_menu.h"
#include "conversation/ui/chat_column.h"
#include "conversation/ui/chat_list_view.h"
#include "conversation/ui/message_input_area.h"
#include "conversation/voice_entry.h"
#include "platform/preferences.h"
#include "prompt_aids/template_manager.h"
#include "prompt_aids/ui/screen_templates.h"
#include "startup/voice_call_wiring.h"
#include "voice/voice_services.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;

namespace {

// A screen with the three slots the main chat screen gives the column.
struct Host {
  // Declared before chat and so destroyed after it: the column goes away while the widgets it was
  // given still exist. The three slots are children of this screen and are freed with it.
  QWidget screen;
  QWidget* column;
  QWidget* list;
  QWidget* composer;
  std::unique_ptr<ChatColumn> chat;
  // One entry for each call of the send route, in order: the message text and the optional system
  // addition.
  QList<std::pair<QString, std::optional<QString>>> sent;

  // The route is installed before the first refresh. The screen is shown because tests read
  // isVisible(), which is false for a child of a hidden window.
  Host() {
    auto* root = new QVBoxLayout(&screen);
    column = new QWidget(&screen);
    auto* c = new QVBoxLayout(column);
    list = new QWidget(column);
    // Constructing a layout on a widget installs it there and hands over ownership, so the pointer
    // is not kept.
    new QVBoxLayout(list);
    composer = new QWidget(column);
    new QVBoxLayout(composer);
    // Stretch 1 gives the list the spare height, while the composer, without stretch, keeps to the
    // height it asks for.
    c->addWidget(list, 1);
    c->addWidget(composer);
    root->addWidget(column);
    screen.resize(1200, 800);
    chat = std::make_unique<ChatColumn>(&screen, column, list, composer);
    // Records and finishes without suspending. The parameters are taken by value because a
    // coroutine keeps its own copies in its frame, where a reference could dangle.
    chat->router().routes().send = [this](QString text, std::optional<QString> add) -> QCoro::Task<> {
      sent.append({text, add});
      co_return;
    };
    screen.show();
    chat->refresh();
  }
  // Searches everything below screen, including dialogs parented to it, and gives null when no
  // child has both this type and this name.
  template <typename T>
  T* find(const QString& name) {
    return screen.findChild<T*>(name);
  }
};

// The time is a fixed base plus offsetMs, so the order and spacing of messages never depend on the
// clock.
ChatMessage message(const QString& id, const ChatUser& author, const QString& text, qint64 offsetMs) {
  ChatMessage m;
  m.id = id;
  m.authorId = author.id;
  m.text = text;
  m.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000000LL + offsetMs);
  return m;
}

// sendEvent() delivers straight to the widget and returns after it was handled, so neither focus
// nor event processing is needed. Return carries "\r" as its text; other keys carry none and would
// type nothing.
void press(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent down(QEvent::KeyPress, key, mods, key == Qt::Key_Return ? QStringLiteral("\r") : QString());
  QApplication::sendEvent(w, &down);
}

// Message boxes are windows of their own, so they are looked up among the top-level widgets. The
// visibility check passes over a box that was answered but not yet deleted.
QMessageBox* openBox(const QString& name) {
  for (auto* w : QApplication::topLevelWidgets())
    if (w->objectName() == name && w->isVisible()) return qobject_cast<QMessageBox*>(w);
  return nullptr;
}

}  // namespace

struct ChatColumnWidgetTest : ::testing::Test {
  // As a member it exists before SetUp() touches Preferences and is still there in TearDown().
  corvelle::test::TempHome home;
  void SetUp() override {
    // The reset comes first, so that sharedPrefs is set on the state the test will use.
    resetSessionForTesting();
    Preferences::setPrefix(QStringLiteral("ollama."));
    session().sharedPrefs = &Preferences::instance();
  }
  void TearDown() override { resetSessionForTesting(); }
};

TEST_F(ChatColumnWidgetTest, EnterSendsInTheShellAndShiftEnterBreaksTheLine) {
  Host host;
  auto* field = host.find<QPlainTextEdit>(QStringLiteral("composerField"));
  ASSERT_NE(field, nullptr);
  field->setPlainText(QStringLiteral("first line"));
  // setPlainText() leaves the cursor at the start. Without this move the line break would land in
  // front of "first line".
  field->moveCursor(QTextCursor::End);
  press(field, Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(field->toPlainText(), QStringLiteral("first line\n"));
  EXPECT_TRUE(host.sent.isEmpty());
  field->insertPlainText(QStringLiteral("second  "));
  press(field, Qt::Key_Return);
  QApplication::processEvents();
  ASSERT_EQ(host.sent.size(), 1);
  // The two trailing spaces are cut and the inner line break stays. The field is emptied by the
  // send.
  EXPECT_EQ(host.sent[0].first, QStringLiteral("first line\nsecond"));
  EXPECT_TRUE(field->toPlainText().isEmpty());

  // Blank text: Enter is consumed, nothing sent.
  field->setPlainText(QStringLiteral("   "));
  press(field, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(host.sent.size(), 1);
  // The blanks stay as typed: only a message that really goes out clears the field.
  EXPECT_EQ(field->toPlainText(), QStringLiteral("   "));

  // While a reply runs the button stops it and nothing is sent.
  session().replyIdle = false;
  // The session flag alone does not change the button; refresh() carries it over to the "stop"
  // property.
  host.chat->refresh();
  field->setPlainText(QStringLiteral("wait"));
  auto* send = host.find<QToolButton>(QStringLiteral("composerSend"));
  EXPECT_TRUE(send->property("stop").toBool());
  send->click();
  // The click works before it returns: replyIdle is true again with no events processed in
  // between. The count of sent messages stays at 1, so "wait" was not sent.
  EXPECT_TRUE(session().replyIdle);
  EXPECT_EQ(host.sent.size(), 1);
}

// The shown menu of a message, after asking for it as a right-click does.
QMenu* messageMenu(ChatListView* view, const QString& id) {
  // The id picks the message; the point only says where the menu opens. No events are processed
  // here, so the handler must show the menu before the emit returns, or the result is null.
  Q_EMIT view->messageMenuRequested(id, view->viewport()->mapToGlobal(QPoint(20, 20)));
  for (auto* w : QApplication::topLevelWidgets())
    if (w->objectName() == QStringLiteral("messageContextMenu") && w->isVisible()) return qobject_cast<QMenu*>(w);
  return nullptr;
}

// The menu must not be null. A failed ASSERT leaves only this helper, so callers check the outcome
// of the action themselves.
void triggerAndClose(QMenu* menu, const QString& name) {
  auto* action = menu->findChild<QAction*>(name);
  ASSERT_NE(action, nullptr) << name.toStdString();
  action->trigger();
  // trigger() does not close a menu. One left open could be found by the next messageMenu() in
  // place of the new one.
  menu->close();
  QApplication::processEvents();
}

TEST_F(ChatColumnWidgetTest, ADoubleClickNeverRemovesAndTheMenuAsksBeforeRemovingNewerMessages) {
  auto& list = messages();
  // Messages are stored newest first: a2 is at index 0 and u1, the oldest, at index 3.
  list << message(QStringLiteral("a2"), assistant(), QStringLiteral("Reply two"), 3000)
       << message(QStringLiteral("u2"), user(), QStringLiteral("Question two"), 2000)
       << message(QStringLiteral("a1"), assistant(), QStringLiteral("Reply one"), 1000)
       << message(QStringLiteral("u1"), user(), QStringLiteral("Question one"), 0);
  Host host;
  auto* view = host.chat->listView();
  // Lays the rows out at once, so that rowRect() has a position to give before any paint.
  view->layoutNow();

  // A double-click on the person's message offers nothing and removes nothing.
  const QRect row = view->rowRect(2);
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, row.center());
  QApplication::processEvents();
  EXPECT_EQ(openBox(QStringLiteral("removeMessagesDialog")), nullptr);
  EXPECT_EQ(messages().size(), 4);

  // An assistant reply's menu has no removal.
  QMenu* menu = messageMenu(view, QStringLiteral("a1"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->findChild<QAction*>(QStringLiteral("quick_delete")), nullptr);
  menu->close();

  menu = messageMenu(view, QStringLiteral("u2"));
  ASSERT_NE(menu, nullptr);
  triggerAndClose(menu, QStringLiteral("quick_delete"));
  auto* box = openBox(QStringLiteral("removeMessagesDialog"));
  ASSERT_NE(box, nullptr);
  // u2 is at index 1, so only a2 is newer, and the text counts that one besides the message
  // itself.
  EXPECT_EQ(box->text(), QStringLiteral("This deletes this message and the 1 newer one."));
  // The buttons are found by caption, so a changed caption means no click and the check of the
  // message count fails or, for Cancel, proves nothing.
  for (auto* b : box->buttons())
    if (b->text() == QStringLiteral("Cancel")) b->click();
  QApplication::processEvents();
  EXPECT_EQ(messages().size(), 4);

  triggerAndClose(messageMenu(view, QStringLiteral("u2")), QStringLiteral("quick_delete"));
  // Looked up again, because the earlier pointer belongs to the box that was already answered.
  box = openBox(QStringLiteral("removeMessagesDialog"));
  ASSERT_NE(box, nullptr);
  for (auto* b : box->buttons())
    if (b->text() == QStringLiteral("Delete")) b->click();
  QApplication::processEvents();
  // u2 and the newer a2 are gone; a1 and u1 remain, with a1 now the newest.
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages().first().id, QStringLiteral("a1"));

  // The first message takes the whole chat, and says so.
  triggerAndClose(messageMenu(view, QStringLiteral("u1")), QStringLiteral("quick_delete"));
  box = openBox(QStringLiteral("removeMessagesDialog"));
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->text().contains(QStringLiteral("every message")));
  for (auto* b : box->buttons())
    if (b->text() == QStringLiteral("Delete")) b->click();
  QApplication::processEvents();
  EXPECT_TRUE(messages().isEmpty());
}

TEST_F(ChatColumnWidgetTest, HoldingThePersonsMessageOpensItsMenu) {
  auto& list = messages();
  list << message(QStringLiteral("a1"), assistant(), QStringLiteral("Reply one"), 1000)
       << message(QStringLiteral("u1"), user(), QStringLiteral("Question one"), 0);
  Host host;
  auto* view = host.chat->listView();
  view->layoutNow();
  const auto shownMenu = [] {
    for (auto* w : QApplication::topLevelWidgets())
      if (w->objectName() == QStringLiteral("messageContextMenu") && w->isVisible()) return qobject_cast<QMenu*>(w);
    // The cast gives both returns the type QMenu*, which a lambda without a declared return type
    // requires.
    return static_cast<QMenu*>(nullptr);
  };
  const QPoint at = view->rowRect(1).center();
  // Held still: the menu with the long-press entries.
  ASSERT_EQ(shownMenu(), nullptr);
  QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at);
  // The macro runs the event loop while it polls, so the hold timer can fire. The 5000 ms are an
  // upper limit, not the length of the hold.
  QTRY_VERIFY_WITH_TIMEOUT(shownMenu() != nullptr, 5000);
  QMenu* menu = shownMenu();
  for (const char* key : {"quick_edit", "quick_branch", "quick_copy"})
    EXPECT_NE(menu->findChild<QAction*>(QLatin1String(key)), nullptr) << key;
  menu->close();
  // Released only after the menu has closed; without this the view would be left with a press that
  // never ends.
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at);
}

// Walks the empty chat through its states: no model, greeting, chosen category, sent prompt, and
// at last a loading model.
TEST_F(ChatColumnWidgetTest, EmptyChatSuggestionsSendTheirPrompt) {
  Host host;
  EXPECT_EQ(host.find<QLabel>(QStringLiteral("chatHomeGreeting")), nullptr);  // no model: the logo only
  session().currentModelName = QStringLiteral("qwen");
  host.chat->refresh();
  QApplication::processEvents();
  auto* greeting = host.find<QLabel>(QStringLiteral("chatHomeGreeting"));
  ASSERT_NE(greeting, nullptr);
  EXPECT_EQ(greeting->text(), QStringLiteral("Where should we start?"));
  auto* chip = host.find<QToolButton>(QStringLiteral("suggestionChip_code"));
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->text(), QStringLiteral("Write code"));
  chip->click();
  // The prompts are looked up only after the click on the category has had its events processed.
  QApplication::processEvents();
  auto* prompt = host.find<QPushButton>(QStringLiteral("suggestionPrompt_1"));
  ASSERT_NE(prompt, nullptr);
  prompt->click();
  QApplication::processEvents();
  ASSERT_EQ(host.sent.size(), 1);
  EXPECT_EQ(host.sent[0].first,
            QStringLiteral("Explain how a binary search algorithm works with a simple code example"));
  // A suggestion goes out as a plain message without a system addition, and sending it also clears
  // the chosen category.
  EXPECT_FALSE(host.sent[0].second.has_value());
  EXPECT_FALSE(session().selectedSuggestionCategory.has_value());

  // The recording route adds nothing to messages(), so the chat is still empty and can show the
  // loading text.
  session().modelLoading = true;
  host.chat->refresh();
  QApplication::processEvents();
  auto* loading = host.find<QLabel>(QStringLiteral("modelLoadingText"));
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(loading->text(), QStringLiteral("Loading qwen..."));
}

TEST_F(ChatColumnWidgetTest, DraftBarAndNewMessagePill) {
  Host host;
  // Built with the first draft: absent or hidden until then.
  auto* bar = host.find<QWidget>(QStringLiteral("templateDraftBar"));
  EXPECT_TRUE(!bar || !bar->isVisible());
  // One character more than the preview holds: 151 in the session become 150 and three dots in the
  // label. The draft itself is not shortened.
  session().templateDraft = QString(151, QLatin1Char('d'));
  host.chat->refresh();
  bar = host.find<QWidget>(QStringLiteral("templateDraftBar"));
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(host.find<QLabel>(QStringLiteral("templateDraftText"))->text(),
            QString(150, QLatin1Char('d')) + QStringLiteral("..."));
  // Each of the three buttons shows its own picture.
  QSet<QByteArray> pictures;
  for (const char* name : {"templateDraftEdit", "templateDraftSend", "templateDraftDiscard"}) {
    const QIcon icon = host.find<QToolButton>(QLatin1String(name))->icon();
    ASSERT_FALSE(icon.isNull()) << name;
    // Icons cannot be compared directly, so each is drawn at the same size and compared by its
    // pixels.
    const QImage image = icon.pixmap(18, 18).toImage();
    pictures.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
  }
  EXPECT_EQ(pictures.size(), 3);
  host.find<QToolButton>(QStringLiteral("templateDraftDiscard"))->click();
  EXPECT_FALSE(session().templateDraft.has_value());
  // The bar is hidden by the click, not deleted, so the pointer taken above can still be read.
  EXPECT_FALSE(bar->isVisible());

  // Sets up a reader who has scrolled away while a new reply waits below.
  session().newReplyBelow = true;
  session().chatAtBottom = false;
  host.chat->refresh();
  auto* pill = host.find<QToolButton>(QStringLiteral("newMessagePill"));
  ASSERT_NE(pill, nullptr);
  EXPECT_TRUE(pill->isVisible());
  pill->click();
  EXPECT_FALSE(pill->isVisible());
  EXPECT_TRUE(session().chatAtBottom);
}

// The templates button's picker hands its text to the draft bar; the attachment menu's
// clipboard entry sends its prompt as the next message.
TEST_F(ChatColumnWidgetTest, TemplatePickerFillsTheDraftAndClipboardActionsSend) {
  Host host;
  auto* templates = host.find<QToolButton>(QStringLiteral("composerTemplates"));
  ASSERT_NE(templates, nullptr);
  templates->click();
  QAbstractButton* row = nullptr;
  // The picker may fill its rows later, so the lambda looks again on each poll and leaves the
  // button in row.
  ASSERT_TRUE(corvelle::test::waitUntil([&]() {
    row = host.find<QAbstractButton>(QStringLiteral("templateRow_document_summary"));
    return row != nullptr;
  }));
  row->click();  // its one variable is optional: used at once
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return session().templateDraft.has_value(); }));
  EXPECT_TRUE(session().templateDraft->startsWith(QStringLiteral("Analyze and summarize the attached document.")));
  EXPECT_TRUE(
      corvelle::test::waitUntil([&]() { return host.find<QWidget>(QStringLiteral("templateDraftBar"))->isVisible(); }));

  // The spaces and the line break around the text check that the prompt gets it trimmed.
  QGuiApplication::clipboard()->setText(QStringLiteral("  some copied text \n"));
  session().currentModelName = QStringLiteral("some-model");  // the menu opens only with a model
  host.find<QToolButton>(QStringLiteral("composerAttach"))->click();
  QAbstractButton* entry = nullptr;
  ASSERT_TRUE(corvelle::test::waitUntil([&]() {
    entry = host.find<QAbstractButton>(QStringLiteral("menuClipboard"));
    // Existing is not enough: the entry must also be visible before it is clicked.
    return entry != nullptr && entry->isVisible();
  }));
  entry->click();
  QAbstractButton* explain = nullptr;
  ASSERT_TRUE(corvelle::test::waitUntil([&]() {
    explain = host.find<QAbstractButton>(QStringLiteral("clipAction_explain"));
    return explain != nullptr;
  }));
  explain->click();
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return !host.sent.isEmpty(); }));
  // The first text sent is the clipboard prompt, so the template above only filled the draft and
  // sent nothing.
  EXPECT_EQ(host.sent.first().first, QStringLiteral("Explain this clearly:\n\nsome copied text"));
}

// "More Templates" adds the attachment and opens the templates screen with it; the text used
// there becomes the draft.
TEST_F(ChatColumnWidgetTest, MoreTemplatesFillsFromThePreviewedAttachment) {
  Host host;
  QList<ChatAttachment> added;
  QStringList drafts;
  // These handlers take the place of the composer's. They fill local lists by reference, so the
  // lists must outlive the dialogs.
  AttachmentMenuInputs in;
  in.onAttachmentAdded = [&](const ChatAttachment& a) { added << a; };
  in.onTemplateDraft = [&](const QString& text) { drafts << text; };
  const ChatAttachment doc(QStringLiteral("d1"), AttachmentType::Document, QStringLiteral("notes.md"),
                           QStringLiteral("Meeting body"));
  // The screen is the parent, which lets host.find() reach the dialog. open() returns at once, so
  // the test can go on clicking.
  makeAttachmentPreview(&host.screen, doc, in)->open();
  host.find<QPushButton>(QStringLiteral("moreTemplates"))->click();
  ScreenTemplates* screen = nullptr;
  ASSERT_TRUE(corvelle::test::waitUntil([&]() {
    screen = host.find<ScreenTemplates>(QStringLiteral("screenTemplates"));
    return screen != nullptr;
  }));
  ASSERT_EQ(added.size(), 1);
  const auto& all = TemplateManager::builtInTemplates();
  // The index ties the test to the order of the built-in table: a template inserted before it
  // shifts the entry.
  screen->openFillDialog(all[27]);  // grammar_check: {text}
  QAbstractButton* use = nullptr;
  ASSERT_TRUE(corvelle::test::waitUntil([&]() {
    use = host.find<QAbstractButton>(QStringLiteral("useTemplate"));
    return use != nullptr && use->isVisible();
  }));
  use->click();
  ASSERT_EQ(drafts.size(), 1);
  // Nothing was typed: the attachment's content has filled {text}.
  EXPECT_TRUE(drafts[0].contains(QStringLiteral("Review and improve this text:\n\nMeeting body\n")));
}

namespace {

// Hears what it is told to, on the UI thread, as the app's recogniser does.
struct ScriptedRecognizer : SpeechRecognizer {
  std::function<void(const QString&, bool)> onResult;
  bool listening = false;
  bool isListening() const override { return listening; }
  // Ignores the options and keeps only the latest callback; hear() then plays the results into it.
  bool listen(const Options&, std::function<void(const QString& words, bool final)> result) override {
    listening = true;
    onResult = std::move(result);
    return true;
  }
  void stop() override { listening = false; }
  // A final result clears listening before the callback runs, so code called from there already
  // sees the recogniser as idle. Before the first listen() nothing is delivered.
  void hear(const QString& words, bool final) {
    if (final) listening = false;
    if (onResult) onResult(words, final);
  }
};

}  // namespace

// Start-up hands the app's recogniser to the composer and the call page to the attachment menu.
TEST_F(ChatColumnWidgetTest, TheMicrophoneDictatesAndVoiceModeOpensTheCall) {
  ScriptedRecognizer recognizer;
  // A plain pointer to a local object, so it must be cleared again before the test returns.
  voiceServices().speech = &recognizer;
  wireVoiceCall();
  QWidget* openedOver = nullptr;
  // Set after wireVoiceCall(), so that the wiring cannot replace it. It notes the widget the call
  // would open over and opens nothing.
  conversationVoiceHooks().openCall = [&](QWidget* context, std::function<void()>) { openedOver = context; };
  Host host;
  auto* mic = host.find<QToolButton>(QStringLiteral("composerMic"));
  ASSERT_NE(mic, nullptr);
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return mic->isVisible(); }));
  mic->click();
  ASSERT_TRUE(recognizer.listening);
  // First an interim result, then the final one that ends the listening.
  recognizer.hear(QStringLiteral("hello"), false);
  recognizer.hear(QStringLiteral("hello there"), true);
  auto* field = host.find<QPlainTextEdit>(QStringLiteral("composerField"));
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(corvelle::test::waitUntil([&]() { return field->toPlainText().contains(QStringLiteral("hello there")); }))
      << field->toPlainText().toStdString();

  // Starts as false, so the true read at the end can only come from choosing the menu entry.
  Preferences::instance().setBool(QStringLiteral("voiceModeEnabled"), false);
  session().currentModelName = QStringLiteral("some-model");  // the menu opens only with a model
  host.find<QToolButton>(QStringLiteral("composerAttach"))->click();
  QAbstractButton* entry = nullptr;
  ASSERT_TRUE(corvelle::test::waitUntil([&]() {
    entry = host.find<QAbstractButton>(QStringLiteral("menuVoiceMode"));
    return entry != nullptr && entry->isVisible();
  }));
  entry->click();
  EXPECT_TRUE(corvelle::test::waitUntil([&]() { return openedOver != nullptr; }));
  EXPECT_EQ(openedOver, &host.screen);
  EXPECT_TRUE(Preferences::instance().getBool(QStringLiteral("voiceModeEnabled"), false));
  // The hook refers to openedOver by reference and would dangle in a later test.
  conversationVoiceHooks() = {};
  voiceServices().speech = nullptr;
}

// A recogniser without its speech model gives the composer no microphone that would do nothing.
TEST_F(ChatColumnWidgetTest, NoMicrophoneWithoutASpeechModel) {
  // listen() would still succeed here; only the failed initialize() tells the composer to offer no
  // microphone.
  struct ModelMissing : ScriptedRecognizer {
    bool initialize() override { return false; }
  } recognizer;
  voiceServices().speech = &recognizer;
  wireVoiceCall();
  Host host;
  auto* mic = host.find<QToolButton>(QStringLiteral("composerMic"));
  // The button exists either way; what the missing model changes is whether it shows.
  ASSERT_NE(mic, nullptr);
  QCoreApplication::processEvents();
  EXPECT_FALSE(mic->isVisible());
  conversationVoiceHooks() = {};
  voiceServices().speech = nullptr;
}
