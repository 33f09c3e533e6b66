/*
 * Offers the sources a user can attach from and carries the choice through to the chat. An entry
 * closes the menu and starts its work a moment later. Images and audio become a ChatMessage for
 * onChatMessage; documents, web pages and videos become a ChatAttachment shown in a preview, which
 * passes it to onAttachmentAdded once the user picks an action there. Fetching and PDF reading are
 * coroutines that outlast their callers, so the widget they start from is held in a QPointer and
 * tested again after each wait.
 */
#include "conversation/ui/attachment_menu.h"

#include "chat_session/session_state.h"
#include "conversation/attachment_capabilities.h"
#include "conversation/ui/attachment_context_bar.h"
#include "conversation/ui/conversation_icons.h"
#include "conversation/web_content_fetcher.h"
#include "knowledge/document_reader.h"
#include "knowledge/knowledge_records.h"
#include "platform/detach.h"
#include "prompt_aids/ui/clipboard_actions_sheet.h"
#include "prompt_aids/ui/screen_templates.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QClipboard>
#include <QCoroSignal>
#include <QDateTime>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>
#include "l10n/gen/app_localizations.h"

namespace corvelle::app {

namespace {

// The id is what ties an attachment to its later removal: the preview's Undo knows it by nothing
// else.
QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Builds one menu row as a push button with labels laid out inside it. The parent owns the row;
// the caller still has to add it to a layout and connect its click.
QPushButton* menuItem(QWidget* parent, const char* name, ConversationIcon icon, const QColor& color,
                      const QString& title, const QString& subtitle) {
  auto* item = new QPushButton(parent);
  item->setObjectName(QLatin1String(name));
  item->setCursor(Qt::PointingHandCursor);
  item->setMinimumHeight(60);
  auto* row = new QHBoxLayout(item);
  row->setContentsMargins(12, 8, 12, 8);
  auto* iconBox = new QLabel(item);
  QColor tint = color;
  // 36 of 255 is about 14 percent opacity, a faint square of the icon's own colour behind it.
  tint.setAlpha(36);
  iconBox->setFixedSize(40, 40);
  iconBox->setAlignment(Qt::AlignCenter);
  iconBox->setPixmap(conversationPixmap(icon, color, 22, item->devicePixelRatioF()));
  iconBox->setStyleSheet(QStringLiteral("background:%1;border-radius:10px;").arg(tint.name(QColor::HexArgb)));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* t = new QLabel(title, item);
  t->setStyleSheet(QStringLiteral("font-size:12pt;font-weight:600;background:transparent;"));
  auto* s = new QLabel(subtitle, item);
  s->setStyleSheet(QStringLiteral("font-size:10pt;background:transparent;"));
  texts->addWidget(t);
  texts->addWidget(s);
  auto* chevron = new QLabel(item);
  chevron->setPixmap(conversationPixmap(ConversationIcon::ChevronRight, QColor(0x88, 0x88, 0x88), 16));
  // The labels cover most of the button, so they let mouse events through; otherwise they could
  // get in the way of its clicks and hover effect.
  for (auto* l : {iconBox, t, s, chevron}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(iconBox);
  row->addLayout(texts, 1);
  row->addWidget(chevron);
  // The QPushButton selector keeps the border and background off the labels inside, which a bare
  // rule would also style.
  item->setStyleSheet(
      QStringLiteral("QPushButton{text-align:left;border:1px solid palette(mid);border-radius:12px;"
                     "background:palette(window);}QPushButton:hover{background:palette(button);}"));
  return item;
}

QLabel* sectionHeader(QWidget* parent, const QString& text) {
  auto* l = new QLabel(text.toUpper(), parent);
  l->setStyleSheet(QStringLiteral("font-size:9pt;font-weight:bold;letter-spacing:1.2px;"));
  return l;
}

// Returns a dialog that is already open and doesn't delete itself on closing, so the caller must
// delete it when the work ends.
QDialog* progressDialog(QWidget* parent, const QString& text) {
  auto* d = new QDialog(parent);
  d->setObjectName(QStringLiteral("attachmentProgress"));
  d->setModal(true);
  d->setWindowFlag(Qt::WindowCloseButtonHint, false);
  auto* v = new QVBoxLayout(d);
  auto* bar = new QProgressBar(d);
  // A range of 0 to 0 makes the bar a busy indicator, as the length of a fetch is not known.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  v->addWidget(bar);
  v->addWidget(new QLabel(text, d));
  d->open();
  return d;
}

void errorDialog(QWidget* parent, const QString& title, const QString& message) {
  // Works on a copy, because remove() changes the string in place. "Exception: timed out" is shown
  // as "timed out".
  auto* box = new QMessageBox(QMessageBox::Critical, title, QString(message).remove(QStringLiteral("Exception: ")),
                              QMessageBox::Ok, parent);
  box->setObjectName(QStringLiteral("attachmentError"));
  // Messages can carry text from a file or a server, so it is shown literally and not guessed to
  // be rich text.
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// Asks for an address, fetches it behind a busy dialog and opens the preview. The parameters are
// taken by value because the coroutine's frame has to keep them across its waits, long after the
// menu that started it is gone.
QCoro::Task<> fetchAndPreview(QPointer<QWidget> context, AttachmentMenuInputs inputs, bool video) {
  if (!context) co_return;
  auto* dialog = makeUrlInputDialog(context->window(), video ? videoUrlDialogConfig() : webUrlDialogConfig());
  // makeUrlInputDialog turns delete-on-close on. It is switched off here because the typed address
  // is read from the dialog after it has finished.
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  QPointer<QDialog> guard(dialog);
  dialog->open();
  const int code = co_await qCoro(dialog, &QDialog::finished);
  // The parent window can take the dialog with it while this waits; the raw pointer may be used
  // only after this test.
  if (!guard) co_return;
  const QString typed = dialog->property("urlText").toString().trimmed();
  // Stands before the early return so that a cancelled dialog is deleted as well.
  dialog->deleteLater();
  // The text was trimmed above, so an address of blanks counts as none and ends here without a
  // message.
  if (code != QDialog::Accepted || typed.isEmpty() || !context) co_return;
  QPointer<QDialog> progress =
      progressDialog(context->window(), video ? AppLocalizations::current().columnFetchingVideo()
                                              : AppLocalizations::current().columnFetchingWebContent());
  FetchOutcome outcome;
  if (video) {
    auto fetch = YouTubeFetcher::fetchVideoInfo(typed);
    outcome = co_await std::move(fetch);
  } else {
    auto fetch = WebContentFetcher::fetchWebContent(typed);
    outcome = co_await std::move(fetch);
  }
  // The fetch may take long enough for the user to close the screen; without it there is no window
  // for an error or a preview.
  if (!context) co_return;
  if (progress) progress->deleteLater();
  // The dereference below relies on a failed outcome carrying an error text.
  if (!outcome.ok()) {
    errorDialog(context->window(),
                video ? AppLocalizations::current().columnFailedToFetchVideo()
                      : AppLocalizations::current().columnFailedToFetchUrl(),
                *outcome.error);
    co_return;
  }
  const auto& f = outcome.fields;
  std::optional<ChatAttachment> attachment;
  if (video) {
    // The video id and thumbnail address go in twice: inside the content text, and as metadata
    // where code can read them without parsing that text.
    attachment.emplace(
        newId(), AttachmentType::YoutubeUrl, f.value(QStringLiteral("title")),
        videoAttachmentContent(f.value(QStringLiteral("description")), f.value(QStringLiteral("videoId")),
                               f.value(QStringLiteral("thumbnailUrl"))),
        typed, std::nullopt,
        QVariantMap{{QStringLiteral("videoId"), f.value(QStringLiteral("videoId"))},
                    {QStringLiteral("thumbnailUrl"), f.value(QStringLiteral("thumbnailUrl"))}});
  } else {
    // The source is the address as typed, less the blanks around it.
    attachment.emplace(newId(), AttachmentType::WebUrl, f.value(QStringLiteral("title")),
                       f.value(QStringLiteral("content")), typed);
  }
  // Nothing has joined the chat yet; closing the preview drops the fetched content.
  makeAttachmentPreview(context->window(), *attachment, std::move(inputs))->open();
}

void attachDocumentText(QWidget* context, const QString& path, const QString& text, AttachmentMenuInputs inputs) {
  // The size is read from the disk now, after the text was read. suffix() is the part after the
  // last dot, so "notes.v2.md" records "md".
  const QFileInfo info(path);
  ChatAttachment attachment(
      newId(), AttachmentType::Document, info.fileName(), text, std::nullopt, path,
      QVariantMap{{QStringLiteral("size"), info.size()}, {QStringLiteral("extension"), info.suffix()}});
  makeAttachmentPreview(context->window(), attachment, std::move(inputs))->open();
}

void attachDocument(QPointer<QWidget> context, AttachmentMenuInputs inputs) {
  // One flag for the whole program. The picker runs its own event loop, so another request can
  // arrive while it is open; the flag turns that one away.
  static bool picking = false;
  if (picking || !context) return;
  picking = true;
  const QString path = QFileDialog::getOpenFileName(context->window(), QString(), QString(),
                                                    AppLocalizations::current().columnDocumentsFilter() +
                                                        QStringLiteral(" (*.pdf *.txt *.md *.json *.xml *.csv *.log)"));
  // Cleared before the path is looked at; after a cancelled picker a flag left set would block
  // document picking until the program restarts.
  picking = false;
  // The widget is tested a second time because it can be destroyed while the picker's event loop
  // runs.
  if (path.isEmpty() || !context) return;
  platform::detach(attachDocumentFile(context, path, std::move(inputs)), "document attachment");
}

void pickImage(QPointer<QWidget> context, const AttachmentMenuInputs& inputs) {
  if (!context) return;
  const QString path = QFileDialog::getOpenFileName(
      context->window(), QString(), QString(),
      AppLocalizations::current().columnImages() + QStringLiteral(" (*.png *.jpg *.jpeg *.webp *.gif *.bmp)"));
  if (path.isEmpty()) return;
  // size() asks the reader for the dimensions without decoding the whole picture. If they can't be
  // determined it is an invalid QSize, and width and height are stored as -1.
  QImageReader reader(path);
  const QSize size = reader.size();
  ChatMessage m;
  m.kind = ChatMessage::Kind::Image;
  // An image skips the preview and the attachment list: it is a message of its own from the
  // current user.
  m.id = newId();
  m.authorId = user().id;
  m.createdAt = QDateTime::currentDateTime();
  m.text = QFileInfo(path).fileName();
  m.imageUri = path;
  m.imageSize = QFileInfo(path).size();
  m.metadata.insert(QStringLiteral("width"), static_cast<double>(size.width()));
  m.metadata.insert(QStringLiteral("height"), static_cast<double>(size.height()));
  // Without a receiver the picked image is simply dropped.
  if (inputs.onChatMessage) inputs.onChatMessage(m);
}

void pickAudio(QPointer<QWidget> context, const AttachmentMenuInputs& inputs) {
  if (!context) return;
  const QString path =
      QFileDialog::getOpenFileName(context->window(), QString(), QString(),
                                   AppLocalizations::current().columnAudio() + QStringLiteral(" (*.wav *.mp3)"));
  if (path.isEmpty()) return;
  const QFileInfo info(path);
  // The size is checked before any message is built, so a refused file leaves only the notice.
  if (!audioFileAccepted(info.size())) {
    // The picker has run an event loop since the first test, so the widget may be gone.
    if (context)
      showSnackBarIfPossible(context, SnackBar{AppLocalizations::current().columnAudioTooLarge(), 4000, {}, {}});
    return;
  }
  ChatMessage m;
  m.kind = ChatMessage::Kind::File;
  m.id = newId();
  m.authorId = user().id;
  m.createdAt = QDateTime::currentDateTime();
  m.text = info.fileName();
  // Audio uses the image fields for its path and size; Kind::File and the MIME type set it apart
  // from a picture.
  m.imageUri = path;
  m.imageSize = info.size();
  // The type follows the file name, not the content: "take.MP3" becomes audio/mp3, and any other
  // suffix becomes audio/wav.
  m.mimeType = QStringLiteral("audio/") + (info.suffix().compare(QLatin1String("mp3"), Qt::CaseInsensitive) == 0
                                               ? QStringLiteral("mp3")
                                               : QStringLiteral("wav"));
  if (inputs.onChatMessage) inputs.onChatMessage(m);
}

}  // namespace

// A PDF is read page by page off the UI thread, behind a busy dialog; other text files are
// read at once.
QCoro::Task<> attachDocumentFile(QPointer<QWidget> context, QString path, AttachmentMenuInputs inputs) {
  if (!context) co_return;
  // Lower-cased first, so "REPORT.PDF" is read as a PDF too.
  if (QFileInfo(path).suffix().toLower() != QLatin1String("pdf")) {
    const DocumentText read = readTextDocument(path);
    if (read.error) {
      errorDialog(context->window(), AppLocalizations::current().columnFailedToReadDocument(), *read.error);
      co_return;
    }
    attachDocumentText(context, path, read.text, std::move(inputs));
    co_return;
  }
  // The range 0 to 0 shows a busy bar without a page count. The dialog deletes itself on closing,
  // hence the QPointer.
  QPointer<QProgressDialog> busy =
      new QProgressDialog(AppLocalizations::current().knowledgeReadingDocument(),
                          AppLocalizations::current().knowledgeCancel(), 0, 0, context->window());
  busy->setObjectName(QStringLiteral("readingDocument"));
  busy->setAttribute(Qt::WA_DeleteOnClose);
  busy->setWindowModality(Qt::WindowModal);
  // By default a progress dialog waits some seconds before it appears; zero lets it show at once.
  busy->setMinimumDuration(0);
  // Cancel (or Escape) ends the reader process; nothing is attached.
  const PdfCancel cancel = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared by this frame, the handler and the reader, so it lives until the last of
  // them lets go, whichever ends first.
  QObject::connect(busy, &QProgressDialog::canceled, busy, [cancel]() { cancel->store(true); });
  busy->show();
  QString text;
  std::optional<QString> error;
  // Only KnowledgeError is turned into a message here; any other exception leaves the coroutine.
  // The error is kept rather than shown at once, because the busy dialog has to close first.
  try {
    auto reading = DocumentReader::readPdf(path, cancel);
    text = co_await std::move(reading);
  } catch (const KnowledgeError& e) {
    error = e.message();
  }
  // Read before closing: closing the dialog counts as its Cancel.
  const bool cancelled = cancel->load();
  if (busy) {
    // Disconnected first, so that closing doesn't set the flag as if the user had cancelled.
    busy->disconnect(busy, &QProgressDialog::canceled, nullptr, nullptr);
    busy->close();
  }
  // Tested before the error: a cancelled read that also failed stays silent.
  if (!context || cancelled) co_return;
  if (error) {
    errorDialog(context->window(), AppLocalizations::current().columnFailedToReadDocument(), *error);
    co_return;
  }
  attachDocumentText(context, path, text, std::move(inputs));
}

UrlDialogConfig webUrlDialogConfig() {
  const auto& l = AppLocalizations::current();
  // The values are matched by position, so their order must follow the config's fields. The empty
  // last one means no example lines under the field.
  return {l.columnAddWebUrl(),      l.columnWebUrlSubtitle(),
          l.columnUrlLabel(),       QStringLiteral("https://example.com/article"),
          QColor(0x00, 0x69, 0x7C), QColor(0x00, 0x83, 0x8F),
          QColor(0x00, 0xAC, 0xC1), {}};
}

UrlDialogConfig videoUrlDialogConfig() {
  const auto& l = AppLocalizations::current();
  // Same order as in webUrlDialogConfig, but with two address forms that the dialog lists as
  // bullets.
  return {l.columnAddVideo(),
          l.columnVideoSubtitle(),
          l.columnVideoUrlLabel(),
          QStringLiteral("https://www.youtube.com/watch?v=..."),
          QColor(0xB7, 0x1C, 0x1C),
          QColor(0xD3, 0x2F, 0x2F),
          QColor(0xE5, 0x39, 0x35),
          {QStringLiteral("https://www.youtube.com/watch?v=VIDEO_ID"), QStringLiteral("https://youtu.be/VIDEO_ID")}};
}

// Builds the address dialog but doesn't open it. The result travels in the dynamic property
// "urlText", which is set only on acceptance; after Cancel it reads as an empty string.
QDialog* makeUrlInputDialog(QWidget* parent, const UrlDialogConfig& c) {
  auto* d = new QDialog(parent);
  d->setObjectName(QStringLiteral("urlInputDialog"));
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowTitle(c.title);
  d->setMinimumWidth(420);
  auto* v = new QVBoxLayout(d);
  auto* header = new QWidget(d);
  header->setObjectName(QStringLiteral("urlDialogHeader"));
  header->setAttribute(Qt::WA_StyledBackground, true);
  header->setStyleSheet(
      QStringLiteral("#urlDialogHeader{border-radius:12px;background:qlineargradient(x1:0,y1:0,x2:1,y2:1,"
                     "stop:0 %1,stop:1 %2);} QLabel{color:white;background:transparent;}")
          .arg(c.gradientStart.name(), c.gradientEnd.name()));
  auto* hv = new QVBoxLayout(header);
  auto* title = new QLabel(c.title, header);
  title->setStyleSheet(QStringLiteral("font-weight:bold;font-size:14pt;"));
  title->setAlignment(Qt::AlignCenter);
  auto* subtitle = new QLabel(c.subtitle, header);
  subtitle->setAlignment(Qt::AlignCenter);
  subtitle->setStyleSheet(QStringLiteral("color:rgba(255,255,255,200);"));
  hv->addWidget(title);
  hv->addWidget(subtitle);
  v->addWidget(header);
  auto* label = new QLabel(c.fieldLabel.toUpper(), d);
  label->setStyleSheet(QStringLiteral("font-size:9pt;font-weight:bold;letter-spacing:0.9px;"));
  v->addWidget(label);
  auto* field = new QLineEdit(d);
  field->setObjectName(QStringLiteral("urlField"));
  field->setPlaceholderText(c.hint);
  v->addWidget(field);
  auto* paste = new QPushButton(AppLocalizations::current().columnPasteFromClipboard(), d);
  paste->setObjectName(QStringLiteral("urlPaste"));
  paste->setFlat(true);
  paste->setStyleSheet(QStringLiteral("color:%1;").arg(c.accent.name()));
  QObject::connect(paste, &QPushButton::clicked, d, [field]() {
    const QString text = QApplication::clipboard()->text();
    // An empty clipboard, or one without text, leaves what the user has typed in place.
    if (text.isEmpty()) return;
    field->setText(text);
    field->setCursorPosition(static_cast<int>(text.size()));
  });
  v->addWidget(paste, 0, Qt::AlignRight);
  for (const auto& hint : c.formatHints) {
    auto* l = new QLabel(QStringLiteral("• ") + hint, d);
    l->setStyleSheet(QStringLiteral("font-size:9pt;"));
    v->addWidget(l);
  }
  auto* row = new QHBoxLayout;
  auto* cancel = new QPushButton(AppLocalizations::current().columnCancel(), d);
  cancel->setObjectName(QStringLiteral("urlCancel"));
  auto* fetch = new QPushButton(AppLocalizations::current().columnFetch(), d);
  fetch->setObjectName(QStringLiteral("urlFetch"));
  fetch->setDefault(true);
  fetch->setStyleSheet(
      QStringLiteral("background:%1;color:white;border-radius:8px;padding:6px;").arg(c.gradientEnd.name()));
  row->addWidget(cancel, 1);
  row->addWidget(fetch, 2);
  v->addLayout(row);
  QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  const auto accept = [d, field]() {
    // Must be set before accept(): that emits finished, which wakes the coroutine that reads the
    // property.
    d->setProperty("urlText", field->text());
    d->accept();
  };
  QObject::connect(fetch, &QPushButton::clicked, d, accept);
  QObject::connect(field, &QLineEdit::returnPressed, d, accept);
  field->setFocus();
  return d;
}

// Builds the preview unopened; the caller opens it. The attachment reaches the chat through a
// quick action, a template or the add button, while Close discards it. Each handler holds its own
// copies of the attachment and the callbacks, so they don't depend on the caller's variables.
QDialog* makeAttachmentPreview(QWidget* parent, const ChatAttachment& attachment, AttachmentMenuInputs inputs) {
  auto* d = new QDialog(parent);
  d->setObjectName(QStringLiteral("attachmentPreview"));
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowTitle(AppLocalizations::current().columnPreview());
  d->resize(600, 560);
  auto* v = new QVBoxLayout(d);
  auto* head = new QHBoxLayout;
  auto* icon = new QLabel(d);
  // Any type but a document or a web page gets the play icon; the callers here pass only
  // documents, web pages and videos.
  icon->setPixmap(conversationPixmap(attachment.type == AttachmentType::Document ? ConversationIcon::Document
                                     : attachment.type == AttachmentType::WebUrl ? ConversationIcon::Globe
                                                                                 : ConversationIcon::Play,
                                     attachmentTypeColor(attachment.type), 22));
  auto* labels = new QVBoxLayout;
  labels->addWidget(new QLabel(AppLocalizations::current().columnPreview(), d));
  auto* title = new QLabel(d);
  title->setStyleSheet(QStringLiteral("font-weight:bold;"));
  // Only the label is shortened, to 480 pixels; the attachment keeps its full title.
  title->setText(title->fontMetrics().elidedText(attachment.title, Qt::ElideRight, 480));
  labels->addWidget(title);
  head->addWidget(icon);
  head->addLayout(labels, 1);
  v->addLayout(head);
  if (attachment.url) {
    v->addWidget(new QLabel(AppLocalizations::current().columnSource(), d));
    // Escaped because the tag makes the label rich text; an address with "&" in its query would
    // otherwise be misread.
    auto* url = new QLabel(QStringLiteral("<u>%1</u>").arg(attachment.url->toHtmlEscaped()), d);
    url->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(url);
  }
  v->addWidget(new QLabel(AppLocalizations::current().columnContent(), d));
  auto* content = new QPlainTextEdit(attachment.content, d);
  content->setReadOnly(true);
  v->addWidget(content, 1);
  v->addWidget(new QLabel(AppLocalizations::current().columnQuickActions(), d));
  auto* chips = new QHBoxLayout;
  // The first of each pair is a fixed key that selects the prompt and names the button; the second
  // is the translated label.
  const QList<std::pair<QString, QString>> actions{
      {QStringLiteral("summarize"), AppLocalizations::current().columnSummarize()},
      {QStringLiteral("analyze"), AppLocalizations::current().columnAnalyze()},
      {QStringLiteral("keypoints"), AppLocalizations::current().columnKeyPoints()},
      {QStringLiteral("questions"), AppLocalizations::current().columnQuestions()}};
  // Later notices belong to the parent, since the preview is closing by then. The parent may go
  // first, so it is watched.
  QPointer<QWidget> context(parent);
  for (const auto& [key, label] : actions) {
    auto* chip = new QToolButton(d);
    chip->setObjectName(QStringLiteral("quickAction_") + key);
    chip->setText(label);
    // key = key makes a copy under the same name, because C++17 doesn't let a lambda capture a
    // structured binding directly.
    QObject::connect(chip, &QToolButton::clicked, d, [d, key = key, attachment, inputs, context]() {
      // The attachment is handed over before the draft, so whoever receives the prompt can already
      // find what it refers to.
      if (inputs.onAttachmentAdded) inputs.onAttachmentAdded(attachment);
      if (inputs.onTemplateDraft) inputs.onTemplateDraft(quickActionPrompt(key, attachment.type));
      // Closing only schedules the deletion, so the captured values can still be used on the next
      // line.
      d->accept();
      if (context) showSnackBarIfPossible(context, SnackBar{quickActionReadyText(key), 2000, {}, {}});
    });
    chips->addWidget(chip);
  }
  chips->addStretch();
  v->addLayout(chips);
  auto* buttons = new QHBoxLayout;
  auto* close = new QPushButton(AppLocalizations::current().columnClose(), d);
  auto* add = new QPushButton(AppLocalizations::current().columnAddToChat(), d);
  add->setObjectName(QStringLiteral("addToChat"));
  add->setDefault(true);
  auto* more = new QPushButton(AppLocalizations::current().templatesMoreTemplates(), d);
  more->setObjectName(QStringLiteral("moreTemplates"));
  // The attachment joins the chat and fills the variables of the template picked.
  QObject::connect(more, &QPushButton::clicked, d, [d, attachment, inputs, context]() {
    // The preview closes before the templates screen opens over the same parent.
    d->accept();
    if (inputs.onAttachmentAdded) inputs.onAttachmentAdded(attachment);
    // The attachment has been handed over by now; a missing parent costs only the templates
    // screen.
    if (!context) return;
    platform::detach(
        openTemplatesScreen(context, inputs.onTemplateDraft, TemplateAttachment{attachment.title, attachment.content}),
        "templates for attachment");
  });
  buttons->addWidget(more);
  buttons->addStretch();
  buttons->addWidget(close);
  buttons->addWidget(add);
  v->addLayout(buttons);
  QObject::connect(close, &QPushButton::clicked, d, &QDialog::reject);
  QObject::connect(add, &QPushButton::clicked, d, [d, attachment, inputs, context]() {
    if (inputs.onAttachmentAdded) inputs.onAttachmentAdded(attachment);
    d->accept();
    if (!context) return;
    const QString id = attachment.id;
    // Undo may be clicked seconds later, so it keeps only the id and asks the session for its
    // manager at that moment. With no manager it removes nothing, and the refresh still runs if
    // one is set.
    auto undo = [id]() {
      if (auto manager = session().attachmentContext) manager->removeAttachment(id);
      if (session().mainScreenRefresh) session().mainScreenRefresh(nullptr);
    };
    // The notice with its Undo is set to 4000 milliseconds, against 2000 for the quick actions,
    // which have nothing to click.
    showSnackBarIfPossible(context, SnackBar{AppLocalizations::current().columnAdded(attachment.title), 4000,
                                             AppLocalizations::current().columnUndo(), undo});
  });
  return d;
}

// Builds and opens the menu. Voice, images and audio appear only when the inputs allow them;
// document, web page, video and clipboard are there regardless. The returned dialog is already
// open and deletes itself on closing, so a caller must not keep the bare pointer past that.
QDialog* showAttachmentMenu(QWidget* context, AttachmentMenuInputs inputs) {
  auto* d = new QDialog(context ? context->window() : nullptr);
  d->setObjectName(QStringLiteral("attachmentMenu"));
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowTitle(AppLocalizations::current().columnAddToConversation());
  d->setMinimumWidth(440);
  auto* v = new QVBoxLayout(d);
  v->setSpacing(8);
  auto* head = new QHBoxLayout;
  auto* headIcon = new QLabel(d);
  headIcon->setPixmap(conversationPixmap(ConversationIcon::Attach, d->palette().color(QPalette::Highlight), 20));
  auto* headTitle = new QLabel(AppLocalizations::current().columnAddToConversation(), d);
  headTitle->setStyleSheet(QStringLiteral("font-weight:bold;font-size:13pt;"));
  auto* close = new QToolButton(d);
  close->setObjectName(QStringLiteral("attachmentMenuClose"));
  close->setAutoRaise(true);
  close->setIcon(conversationIcon(ConversationIcon::Close, d->palette().color(QPalette::WindowText), 18));
  QObject::connect(close, &QToolButton::clicked, d, &QDialog::reject);
  head->addWidget(headIcon);
  head->addWidget(headTitle, 1);
  head->addWidget(close);
  v->addLayout(head);

  // The work starts after a delay, when the widget may no longer exist; the entries therefore
  // carry this guarded pointer and not the raw one.
  QPointer<QWidget> ctx(context);
  // Each entry closes the menu first; the work runs once it is gone, so a second tap on a
  // closing menu does nothing.
  const auto entry = [d](std::function<void()> run) {
    return [d, run = std::move(run)]() {
      // The first click sets the mark and starts the timer. A second click before the dialog is
      // gone finds the mark and returns, so the work is started once.
      if (d->property("closing").toBool()) return;
      d->setProperty("closing", true);
      d->accept();
      // The timer is bound to the application and not to the dialog: the dialog is deleted after
      // accept(), and a timer bound to it would then never fire.
      QTimer::singleShot(100, qApp, run);
    };
  };
  if (inputs.voiceModeEnabled) {
    auto* voice =
        menuItem(d, "menuVoiceMode", ConversationIcon::Headphones, QColor(0x9C, 0x27, 0xB0),
                 AppLocalizations::current().columnVoiceMode(), AppLocalizations::current().columnVoiceModeLine());
    // Voice mode needs no widget, so this entry works even when the menu was opened without a
    // context.
    QObject::connect(voice, &QPushButton::clicked, d, entry([inputs]() {
                       if (inputs.onVoiceMode) inputs.onVoiceMode();
                     }));
    v->addWidget(voice);
  }
  if (inputs.multimodal) {
    v->addWidget(sectionHeader(d, AppLocalizations::current().columnImages()));
    auto* gallery = menuItem(d, "menuGallery", ConversationIcon::Image, QColor(0x4C, 0xAF, 0x50),
                             AppLocalizations::current().columnChooseFromGallery(),
                             AppLocalizations::current().columnChooseFromGalleryLine());
    // pickImage blocks in the file picker, which is why it has to start after the menu has closed.
    QObject::connect(gallery, &QPushButton::clicked, d, entry([ctx, inputs]() { pickImage(ctx, inputs); }));
    v->addWidget(gallery);
  }
  if (inputs.audioCapable) {
    v->addWidget(sectionHeader(d, AppLocalizations::current().columnAudio()));
    auto* audio =
        menuItem(d, "menuAudio", ConversationIcon::AudioFile, QColor(0x3F, 0x51, 0xB5),
                 AppLocalizations::current().columnAudioFile(), AppLocalizations::current().columnAudioFileLine());
    QObject::connect(audio, &QPushButton::clicked, d, entry([ctx, inputs]() { pickAudio(ctx, inputs); }));
    v->addWidget(audio);
  }
  v->addWidget(sectionHeader(d, AppLocalizations::current().columnDocumentsAndContext()));
  auto* document = menuItem(d, "menuDocument", ConversationIcon::Document, QColor(0xFF, 0x98, 0x00),
                            AppLocalizations::current().columnAttachDocument(),
                            AppLocalizations::current().columnAttachDocumentLine());
  QObject::connect(document, &QPushButton::clicked, d, entry([ctx, inputs]() { attachDocument(ctx, inputs); }));
  auto* web =
      menuItem(d, "menuWebUrl", ConversationIcon::Globe, QColor(0x00, 0x96, 0x88),
               AppLocalizations::current().columnAddWebUrl(), AppLocalizations::current().columnAddWebUrlLine());
  // The coroutine is created inside the delayed function, so its address dialog can't appear while
  // the menu is still closing.
  QObject::connect(web, &QPushButton::clicked, d, entry([ctx, inputs]() {
                     platform::detach(fetchAndPreview(ctx, inputs, false), "web page attachment");
                   }));
  auto* video =
      menuItem(d, "menuYouTube", ConversationIcon::Play, QColor(0xF4, 0x43, 0x36),
               AppLocalizations::current().columnAddVideo(), AppLocalizations::current().columnAddVideoLine());
  // The same path as for a web page; the flag true selects the video texts, fetcher and attachment
  // type.
  QObject::connect(video, &QPushButton::clicked, d, entry([ctx, inputs]() {
                     platform::detach(fetchAndPreview(ctx, inputs, true), "video attachment");
                   }));
  auto* clipboard = menuItem(d, "menuClipboard", ConversationIcon::Paste, QColor(0x9C, 0x27, 0xB0),
                             AppLocalizations::current().templatesClipboardEntry(),
                             AppLocalizations::current().templatesClipboardEntryLine());
  QObject::connect(clipboard, &QPushButton::clicked, d, entry([ctx, inputs]() {
                     // Only the prompt callback is passed on: clipboard actions don't create an
                     // attachment through this menu.
                     if (ctx) platform::detach(showClipboardActions(ctx, inputs.onSendPrompt), "clipboard actions");
                   }));
  // The order of these calls is the order on screen, whatever the order in which the rows were
  // created.
  v->addWidget(document);
  v->addWidget(web);
  v->addWidget(video);
  v->addWidget(clipboard);
  // open() returns at once, so the caller goes on while the menu is showing.
  d->open();
  return d;
}

}  // namespace corvelle::app
