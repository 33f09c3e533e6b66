/*
 * Searches the open chat's messages and asks the model for a summary of them. Each edit in the
 * search dialog filters the message list again through the plain functions at the top, and the
 * chosen hit reaches the jump after the dialog has closed. The jump writes a highlight into the
 * shared session and refreshes the main screen. For a summary, the newest messages become a
 * transcript, then a prompt, then an ordinary turn whose reply fills a second dialog. Both dialog
 * functions are coroutines, so they hold the calling widget in a QPointer and test it again after
 * each wait.
 */
#include "shell/sidebar/chat_search_dialog.h"

#include "chat_session/session_state.h"
#include "chat_turns/sender.h"
#include "l10n/localization.h"
#include "widgets/copied_bubble.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoroSignal>

#include <exception>

namespace corvelle::app {

namespace {
// Also the length of the cut when the query is not found: a text of 100 characters is shown whole,
// one of 101 loses its last character to the dots.
constexpr int kSnippetWhole = 100;
constexpr int kSnippetContext = 30;

// Two authors are told apart: an id other than the current user's counts as the AI.
QString authorLabel(const ChatMessage& m) {
  return m.authorId == user().id ? AppLocalizations::current().sidebarYou() : AppLocalizations::current().sidebarAi();
}

// Each jump owns the clear that follows it; a later jump does not cancel an earlier one's.
void refreshMain() {
  if (session().mainScreenRefresh) session().mainScreenRefresh(nullptr);
}
}  // namespace

// Zero takes the plural form too.
QString searchCountLine(int count) {
  const auto& l10n = AppLocalizations::current();
  return count == 1 ? l10n.sidebarOneResult() : l10n.sidebarResults(count);
}

// The query must come lower-cased, as only the text is lowered here. With 200 characters, a match
// at 50 and a query of 5, the window runs from 20 to 85. A match at 10 would start at -20, so the
// start is held at 0 and the end is 45.
QString searchSnippet(const QString& text, const QString& lowerQuery) {
  if (text.size() <= kSnippetWhole) return text;
  const qsizetype at = lowerQuery.isEmpty() ? -1 : text.toLower().indexOf(lowerQuery);
  if (at < 0) return text.left(kSnippetWhole) + QStringLiteral("...");
  const qsizetype start = std::max<qsizetype>(0, at - kSnippetContext);
  const qsizetype end = std::min<qsizetype>(text.size(), at + lowerQuery.size() + kSnippetContext);
  return QStringLiteral("...") + text.mid(start, end - start) + QStringLiteral("...");
}

QList<ChatMessage> searchChatMessages(const QList<ChatMessage>& newestFirst, const QString& lowerQuery) {
  QList<ChatMessage> out;
  // Every text contains the empty string, so without this an empty field would list the whole
  // chat.
  if (lowerQuery.isEmpty()) return out;
  for (const ChatMessage& m : newestFirst)
    if (m.kind == ChatMessage::Kind::Text && m.text.toLower().contains(lowerQuery)) out.append(m);
  return out;
}

// Takes the first 50 entries of a newest-first list and walks them backwards, so the model reads
// them in the order they were written. With 80 messages the loop runs from index 49 to 0 and the
// 30 oldest are left out; an empty list gives an empty transcript.
QString summaryTranscript(const QList<ChatMessage>& newestFirst, const QString& userId) {
  const qsizetype n = std::min<qsizetype>(kSummaryMessages, newestFirst.size());
  QString out;
  for (qsizetype i = n - 1; i >= 0; --i) {
    const ChatMessage& m = newestFirst.at(i);
    out += m.authorId == userId ? QStringLiteral("User") : QStringLiteral("AI");
    out += QStringLiteral(": ");
    switch (m.kind) {
      case ChatMessage::Kind::Text:
        out += m.text;
        break;
      case ChatMessage::Kind::Image:
        out += QStringLiteral("[Image]");
        break;
      default:
        // Other kinds still take a line, so the sequence of speakers stays whole.
        out += QStringLiteral("[Message]");
    }
    out += QLatin1Char('\n');
  }
  return out;
}

QString summaryRequest(const QString& transcript) {
  return QStringLiteral(
             "Please provide a concise summary of this conversation in 3-5 bullet points. Focus on the main topics "
             "discussed and key takeaways.\n\nConversation:\n") +
         transcript + QStringLiteral("\n\nSummary (use bullet points):");
}

void jumpToMessage(QWidget* context, const QString& messageId, const QString& lowerQuery) {
  // The live list is searched by id, since it may have changed between the search and the choice
  // of a hit; an id that is gone ends in a message and leaves the highlight as it was.
  const auto& list = messages();
  const auto found = std::find_if(list.cbegin(), list.cend(), [&](const ChatMessage& m) { return m.id == messageId; });
  if (found == list.cend()) {
    showSnackBarIfPossible(context, SnackBar{AppLocalizations::current().sidebarMessageNotFound(), 2000, {}, {}});
    return;
  }
  // Read before the refresh below, which runs other code while the iterator points into the live
  // list.
  const QString author = authorLabel(*found);
  auto& s = session();
  s.findHighlightMessageId = messageId;
  s.findHighlightQuery = lowerQuery;
  refreshMain();
  QPointer<QWidget> guard(context);
  QTimer::singleShot(5000, qApp, [guard]() {
    if (!guard) return;
    auto& state = session();
    state.findHighlightMessageId.reset();
    state.findHighlightQuery.reset();
    refreshMain();
  });
  showSnackBarIfPossible(context,
                         SnackBar{AppLocalizations::current().sidebarFoundIn(lowerQuery, author), 2000, {}, {}});
}

// Suspends until the dialog finishes, then jumps to the hit that was clicked. The query and the
// choice sit in shared pointers because the signal handlers hold copies of them and write what the
// coroutine reads after the wait.
QCoro::Task<> showChatSearchDialog(QWidget* context) {
  const auto& l10n = AppLocalizations::current();
  QPointer<QWidget> guard(context);
  auto* dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("chatSearchDialog"));
  dialog->setWindowTitle(l10n.moreOptionsSearchMessages());
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(l10n.moreOptionsSearchMessages(), dialog);
  title->setProperty("textStyle", QStringLiteral("titleLarge"));
  auto* field = new QLineEdit(dialog);
  field->setObjectName(QStringLiteral("chatSearchField"));
  field->setPlaceholderText(l10n.moreOptionsSearchHint());
  field->setClearButtonEnabled(true);
  auto* count = new QLabel(dialog);
  count->setObjectName(QStringLiteral("chatSearchCount"));
  count->setProperty("textStyle", QStringLiteral("bodySmall"));
  count->setForegroundRole(QPalette::PlaceholderText);
  count->hide();
  auto* results = new QListWidget(dialog);
  results->setObjectName(QStringLiteral("chatSearchResults"));
  results->setWordWrap(true);
  results->hide();
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  column->addWidget(title);
  column->addWidget(field);
  column->addSpacing(8);
  column->addWidget(count);
  column->addWidget(results, 1);
  column->addWidget(buttons);
  dialog->setMinimumWidth(460);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

  auto hits = std::make_shared<QList<ChatMessage>>();
  auto query = std::make_shared<QString>();
  QObject::connect(field, &QLineEdit::textChanged, dialog, [=](const QString& text) {
    *query = text.toLower();
    *hits = searchChatMessages(messages(), *query);
    results->clear();
    for (const ChatMessage& m : *hits) {
      const QString when = QDateTime::fromMSecsSinceEpoch(m.createdAt.isValid() ? m.createdAt.toMSecsSinceEpoch() : 0)
                               .toString(QStringLiteral("HH:mm"));
      auto* item = new QListWidgetItem(searchSnippet(m.text, *query) + QLatin1Char('\n') + authorLabel(m) +
                                       QStringLiteral(" • ") + when);
      // The row carries the message id, so a click is resolved by id and not by its place in the
      // list.
      item->setData(Qt::UserRole, m.id);
      results->addItem(item);
    }
    count->setVisible(!query->isEmpty());
    count->setText(searchCountLine(int(hits->size())));
    results->setVisible(!hits->isEmpty());
  });
  // Stays empty when the dialog is closed without a click on a hit, which is how a dismissal is
  // told from a choice.
  auto chosen = std::make_shared<QString>();
  QObject::connect(results, &QListWidget::itemClicked, dialog, [dialog, chosen](QListWidgetItem* item) {
    *chosen = item->data(Qt::UserRole).toString();
    dialog->accept();
  });
  // open() returns at once, so the wait below is what holds the coroutine; both accept() and
  // reject() end it.
  dialog->open();
  field->setFocus();
  co_await qCoro(dialog, &QDialog::finished);
  const QString q = *query;
  // Deleted later because the coroutine may be resumed from inside the dialog's own signal.
  dialog->deleteLater();
  if (!guard || chosen->isEmpty()) co_return;
  jumpToMessage(guard, *chosen, q);
}

QCoro::Task<> summarizeChat(QWidget* context) {
  const auto& l10n = AppLocalizations::current();
  QPointer<QWidget> guard(context);
  // A child of the context's window, so it can be destroyed with that window while the reply is
  // awaited; the pointer then turns null.
  QPointer<QDialog> progress = new QDialog(context ? context->window() : nullptr);
  progress->setObjectName(QStringLiteral("summaryProgressDialog"));
  progress->setWindowTitle(l10n.moreOptionsGeneratingSummary());
  progress->setModal(true);
  {
    auto* column = new QVBoxLayout(progress);
    auto* title = new QLabel(l10n.moreOptionsGeneratingSummary(), progress);
    title->setProperty("textStyle", QStringLiteral("titleLarge"));
    auto* bar = new QProgressBar(progress);
    // An empty range makes the bar show activity without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    column->addWidget(title);
    column->addWidget(bar);
    column->addSpacing(16);
    column->addWidget(new QLabel(l10n.moreOptionsAnalyzing(), progress));
  }
  // A click beside it must not close it: it goes when the summary is there.
  progress->setWindowFlag(Qt::WindowCloseButtonHint, false);
  progress->show();

  auto summary = std::make_shared<QString>();
  std::optional<QString> error;
  // Built before the turn is sent, so the request itself is not part of the transcript.
  const QString request = summaryRequest(summaryTranscript(messages(), user().id));
  const QString system = QStringLiteral("You are a helpful assistant that creates concise, well-structured summaries.");
  try {
    // An ordinary turn of the open chat: the request and the reply show in the chat, and a
    // chat not saved yet is created by it.
    TurnView view;
    view.setState = []() { refreshMain(); };
    view.mounted = [guard]() { return !guard.isNull(); };
    view.showSnackBar = [guard](const TurnSnackBar& bar) {
      if (guard) showSnackBarIfPossible(guard, SnackBar{bar.text, bar.durationMs, bar.actionLabel, bar.action});
    };
    SendOptions options;
    options.addToSystem = system;
    // Each call replaces the text and does not append to it, so it relies on being given the reply
    // so far.
    options.onStream = [summary](const QString& text, bool) { *summary = text; };
    auto turn = sender::send(request, view, options);
    const QString reply = co_await std::move(turn);
    // An empty final reply leaves the last streamed text in place.
    if (!reply.isEmpty()) *summary = reply;
  } catch (const std::exception& e) {
    // Kept until the progress dialog is gone, so that success and failure take it down in the same
    // place.
    error = QString::fromUtf8(e.what());
  }
  if (progress) progress->deleteLater();
  if (!guard) co_return;
  if (error) {
    showSnackBarIfPossible(guard, SnackBar{AppLocalizations::current().sidebarSummaryError(*error), 3000, {}, {}});
    co_return;
  }

  auto* dialog = new QDialog(guard->window());
  dialog->setObjectName(QStringLiteral("chatSummaryDialog"));
  dialog->setWindowTitle(l10n.moreOptionsChatSummary());
  // Nothing waits for this dialog, as the coroutine ends after open(); it has to delete itself.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(l10n.moreOptionsChatSummary(), dialog);
  title->setProperty("textStyle", QStringLiteral("titleLarge"));
  auto* text = new QLabel(summary->isEmpty() ? AppLocalizations::current().sidebarSummaryEmpty() : *summary, dialog);
  text->setObjectName(QStringLiteral("chatSummaryText"));
  // Model text: markup in it is shown as typed, never rendered or followed.
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* scroll = new QScrollArea(dialog);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(text);
  auto* buttons = new QDialogButtonBox(dialog);
  auto* copy = buttons->addButton(l10n.moreOptionsCopy(), QDialogButtonBox::ActionRole);
  copy->setObjectName(QStringLiteral("chatSummaryCopy"));
  // Without a summary there is nothing to copy: a Copy that did nothing would say nothing.
  copy->setEnabled(!summary->isEmpty());
  buttons->addButton(QDialogButtonBox::Close);
  column->addWidget(title);
  column->addWidget(scroll, 1);
  column->addWidget(buttons);
  dialog->setMinimumSize(460, 280);
  // The button gets its own copy of the text on show, apart from the string that the stream
  // callback writes to.
  const QString shown = *summary;
  QObject::connect(copy, &QPushButton::clicked, dialog, [copy, shown]() {
    if (shown.isEmpty()) return;
    QApplication::clipboard()->setText(shown);
    // Over the button, in this dialog: a snack bar would show under it, on the main window.
    showCopiedBubble(copy, AppLocalizations::current().sidebarSummaryCopied());
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  dialog->open();
}

}  // namespace corvelle::app
