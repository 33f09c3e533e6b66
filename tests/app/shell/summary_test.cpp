// The chat summary as a real turn against a loopback online server.
#include "ollama_peer.h"

#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_turns/sender.h"
#include "chat_turns/stream_resume_manager.h"
#include "chat_turns/turn_dispatch.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "platform/preferences.h"
#include "shell/sidebar/chat_search_dialog.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;

// Takes the place of the window that shows snack bars and keeps their texts, so the test can tell
// what was said there and what in the dialog.
class SnackView : public QWidget, public SnackBarHost {
 public:
  QStringList texts;
  void showSnackBar(const QString& text, int, const QString&, std::function<void()>) override { texts << text; }
};

TEST(ChatSummaryTest, SummaryIsATurnOfTheOpenChatAndShowsItsReply) {
  // The temporary home comes first, then everything held in singletons is reset, because a turn
  // left over from another test would change the outcome here.
  TempHome home;
  resetChatStoresForTesting();
  resetSessionForTesting();
  TurnDispatch::instance().resetForTesting();
  StreamResumeManager::instance().clearResumeState();
  InferenceManager::instance().resetForTesting();
  InferenceManager::instance().setModeSync(InferenceMode::Online);
  OllamaPeer peer;
  // The reply arrives in two pieces that must be joined to "- <b>Lisbon</b> trip".
  peer.stream = {{OllamaPeer::line("- <b>Lisbon</b>")}, {OllamaPeer::line(" trip"), 20}, {OllamaPeer::doneLine()}};
  session().sharedPrefs = &platform::Preferences::instance();
  session().ollamaHost = peer.url();
  session().currentModelName = QStringLiteral("llama3");
  // Keeps title generation out of the way, so that the one request counted below is the summary's.
  platform::Preferences::instance().setBool("generateTitles", false);
  ChatMessage hello;
  hello.id = QStringLiteral("m1");
  hello.authorId = user().id;
  hello.text = QStringLiteral("Plan a day in Lisbon");
  messages() = {hello};

  SnackView view;
  ASSERT_TRUE(runTask(summarizeChat(&view), 20000));
  // The request went out as the person's turn with the transcript, and the chat was created.
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string sent = requests[0].dump();
  EXPECT_NE(sent.find("User: Plan a day in Lisbon"), std::string::npos);
  EXPECT_NE(sent.find("creates concise, well-structured summaries"), std::string::npos);
  EXPECT_EQ(ChatListStore::instance().count(), 1);
  ASSERT_TRUE(session().currentChatUuid.has_value());

  QDialog* dialog = nullptr;
  // The dialog stays open after the task has ended and is not handed back, so it is looked up by
  // its object name.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QStringLiteral("chatSummaryDialog")) dialog = qobject_cast<QDialog*>(w);
  ASSERT_NE(dialog, nullptr);
  // Model text: its markup is shown as typed, never rendered.
  auto* summaryText = dialog->findChild<QLabel*>(QStringLiteral("chatSummaryText"));
  const QString expected = QStringLiteral("- <b>Lisbon</b> trip");
  EXPECT_EQ(summaryText->text(), expected);
  EXPECT_EQ(summaryText->textFormat(), Qt::PlainText);
  // "Copy" says so over itself in the dialog, not on the main window under the dialog.
  dialog->findChild<QPushButton*>(QStringLiteral("chatSummaryCopy"))->click();
  EXPECT_EQ(QApplication::clipboard()->text(), expected);
  // Searched below the dialog on purpose: a bubble with another parent would not be found.
  auto* bubble = dialog->findChild<QLabel*>(QStringLiteral("copiedBubble"));
  ASSERT_NE(bubble, nullptr);
  EXPECT_EQ(bubble->text(), AppLocalizations::current().sidebarSummaryCopied());
  EXPECT_FALSE(view.texts.contains(AppLocalizations::current().sidebarSummaryCopied()));
  dialog->close();

  // A second summary while a turn is held gets an empty reply and says it could not.
  sender::sendGate().tryEnter();
  ASSERT_TRUE(runTask(summarizeChat(&view), 20000));
  sender::sendGate().exit();
  dialog = nullptr;
  // The first dialog was only closed and may still be listed as a top-level widget, so visibility
  // tells the two apart.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QStringLiteral("chatSummaryDialog") && w->isVisible()) dialog = qobject_cast<QDialog*>(w);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("chatSummaryText"))->text(),
            QStringLiteral("Unable to generate summary. Please try again."));
  // The text shown is an apology and not a summary, so there is nothing to copy.
  EXPECT_FALSE(dialog->findChild<QPushButton*>(QStringLiteral("chatSummaryCopy"))->isEnabled());
  dialog->close();
  // The turn stored a chat and opened it in the session, and neither may reach the next test.
  resetChatStoresForTesting();
  resetSessionForTesting();
}

}  // namespace
}  // namespace corvelle::test
