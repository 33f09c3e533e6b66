/*
 * Shows the documents of one knowledge base and lets the person add, delete and re-embed them. The
 * state lies in _documents, _staleEmbeddingIds and _refreshingIds; rebuild draws the whole column
 * from it, and loadDocuments refreshes the first two and then calls rebuild. The click handlers
 * start detached coroutines that call RAGManager, reload the list and report through say. The
 * screen may be closed while one of them waits, so each holds a QPointer to the screen and tests
 * it before touching members after a wait.
 */
#include "knowledge/ui/screen_knowledge_base_documents.h"

#include "knowledge/rag_manager.h"
#include "knowledge/ui/knowledge_screen_parts.h"
#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QCoroSignal>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

const AppLocalizations& l10n() { return AppLocalizations::current(); }

using knowledge_ui::plain;
using knowledge_ui::styled;

// One picker for all screens of this kind. While it is empty, addDocument opens the system's file
// dialog.
std::function<QString()>& filePicker() {
  static std::function<QString()> picker;
  return picker;
}

QString fileIcon(const QString& type) {
  const QString t = type.toLower();
  if (t == QLatin1String("pdf")) return QStringLiteral("📕");
  if (t == QLatin1String("txt")) return QStringLiteral("📄");
  if (t == QLatin1String("md")) return QStringLiteral("📰");
  return QStringLiteral("📃");
}

// The reason of an error text: after its first "Exception: " up to the next one.
QString indexReason(const QString& text) {
  // "Exception: no text Exception: inner" gives "no text " with its trailing space: the first mark
  // ends at 11, and the next one bounds the cut. A text without the mark comes back whole.
  const QString marker = QStringLiteral("Exception: ");
  const qsizetype first = text.indexOf(marker);
  if (first < 0) return text;
  const qsizetype start = first + marker.size();
  const qsizetype next = text.indexOf(marker, start);
  return next < 0 ? text.mid(start) : text.mid(start, next - start);
}

}  // namespace

// Stays in force for later screens too; passing an empty function brings the file dialog back.
void ScreenKnowledgeBaseDocuments::setFilePickerForTesting(std::function<QString()> picker) {
  filePicker() = std::move(picker);
}

ScreenKnowledgeBaseDocuments::ScreenKnowledgeBaseDocuments(KnowledgeBase base, QWidget* parent)
    : QWidget(parent), _base(std::move(base)) {
  setObjectName(QStringLiteral("knowledgeBaseDocumentsScreen"));
  // Has to come before the first rebuild, which empties and fills this column.
  _content = knowledge_ui::scrollingColumn(this);
  rebuild();
  platform::detach(loadDocuments(), "knowledge base documents");
}

void ScreenKnowledgeBaseDocuments::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Texts are looked up while the widgets are built, so a new language shows only after building
  // them again.
  if (event->type() == QEvent::LanguageChange) rebuild();
}

// Messages of this screen go through here, so _lastMessage holds the latest one.
void ScreenKnowledgeBaseDocuments::say(const QString& text, int ms) {
  _lastMessage = text;
  showSnackBarIfPossible(this, SnackBar{text, ms, {}, {}});
}

QCoro::Task<> ScreenKnowledgeBaseDocuments::loadDocuments() {
  QPointer<ScreenKnowledgeBaseDocuments> self(this);
  const QList<RagDocument> documents = RAGManager::getDocuments(_base.id);
  QSet<QString> stale;
  // Only indexed documents are asked about, so a pending or failed one never gets the refresh
  // button.
  for (const RagDocument& document : documents)
    if (document.status == QLatin1String("indexed") && RAGManager::documentNeedsEmbeddingRefresh(document.id))
      stale.insert(document.id);
  if (!self) co_return;
  // Both fields are set before rebuild, because a row is drawn from the two together.
  _documents = documents;
  _staleEmbeddingIds = stale;
  rebuild();
}

// Discards all widgets and builds them anew, so anything that must outlast a rebuild belongs in
// the fields, not in a widget. It may run from a click on one of those widgets, which is why
// clearColumn deletes them later.
void ScreenKnowledgeBaseDocuments::rebuild() {
  knowledge_ui::clearColumn(_content);
  auto* head = new QHBoxLayout();
  auto* back = new QToolButton(this);
  back->setObjectName(QStringLiteral("documentsBack"));
  // The arrow points to where the line of text begins, so it turns round in right-to-left
  // languages.
  back->setText(layoutDirection() == Qt::RightToLeft ? QStringLiteral("→") : QStringLiteral("←"));
  back->setToolTip(l10n().knowledgeBack());
  back->setAutoRaise(true);
  connect(back, &QToolButton::clicked, this, [this]() { Navigator::of(this).pop(); });
  head->addWidget(back);
  auto* title = styled(_base.name, "headlineSmall", this);
  title->setObjectName(QStringLiteral("documentsTitle"));
  head->addWidget(title, 1);
  // The row needs a widget around it: clearColumn removes widgets, not the contents of a bare
  // layout. The add button below gets a holder for the same reason.
  auto* headHolder = new QWidget(this);
  headHolder->setLayout(head);
  _content->addWidget(headHolder);

  auto* summary = new QFrame(this);
  summary->setFrameShape(QFrame::StyledPanel);
  auto* figures = new QHBoxLayout(summary);
  const auto figure = [summary, figures](const QString& value, const QString& label, const char* name) {
    auto* column = new QVBoxLayout();
    auto* v = styled(value, "headlineMedium", summary);
    v->setObjectName(QString::fromLatin1(name));
    v->setAlignment(Qt::AlignCenter);
    auto* l = styled(label, "bodySmall", summary);
    l->setAlignment(Qt::AlignCenter);
    column->addWidget(v);
    column->addWidget(l);
    figures->addLayout(column, 1);
  };
  figure(QString::number(_documents.size()), l10n().knowledgeDocuments(), "documentCount");
  // Bytes to megabytes by 1024 twice: 1572864 bytes show as 1.5.
  figure(QString::number(double(_base.totalSizeBytes) / 1024 / 1024, 'f', 1), l10n().knowledgeMbUsed(), "sizeUsed");
  _content->addWidget(summary);

  if (_documents.isEmpty()) {
    _content->addWidget(buildEmptyState(), 1);
  } else {
    for (const RagDocument& document : _documents) _content->addWidget(buildRow(document));
    // Takes up the spare height, so that a few rows stay at the top and the add button at the
    // bottom. With no documents the empty state stretches instead.
    _content->addStretch(1);
  }
  auto* add = new QPushButton(plain(QStringLiteral("⬆  ") + l10n().knowledgeAddDocument()), this);
  add->setObjectName(QStringLiteral("addDocument"));
  connect(add, &QPushButton::clicked, this, [this]() { addDocument(); });
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(add);
  auto* holder = new QWidget(this);
  holder->setLayout(row);
  _content->addWidget(holder);
}

// Draws one document from the copy passed in and from the two id sets. Its handlers capture the
// document by value, since a reload replaces _documents while their coroutines may still be
// running.
QWidget* ScreenKnowledgeBaseDocuments::buildRow(const RagDocument& document) {
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("documentRow"));
  card->setProperty("documentId", document.id);
  card->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(card);
  auto* icon = new QLabel(fileIcon(document.fileType), card);
  icon->setStyleSheet(QStringLiteral("font-size:26px;"));
  row->addWidget(icon);
  auto* texts = new QVBoxLayout();
  auto* name = styled(document.fileName, "titleSmall", card);
  name->setObjectName(QStringLiteral("documentName"));
  texts->addWidget(name);
  auto* size =
      styled(l10n().knowledgeDocumentSize(document.fileType.toUpper(),
                                          QString::number(double(document.fileSizeBytes) / 1024 / 1024, 'f', 2)),
             "bodySmall", card);
  size->setObjectName(QStringLiteral("documentSize"));
  texts->addWidget(size);
  // Any status other than "indexed" and "error" is shown as pending.
  QString mark, text, colour;
  if (document.status == QLatin1String("indexed")) {
    mark = QStringLiteral("✔");
    colour = QStringLiteral("#2E7D32");
    text = l10n().knowledgeChunks(QString::number(document.chunkCount));
  } else if (document.status == QLatin1String("error")) {
    mark = QStringLiteral("⚠");
    colour = QStringLiteral("#C62828");
    text = l10n().knowledgeStatusError();
  } else {
    mark = QStringLiteral("⏳");
    colour = QStringLiteral("#EF6C00");
    text = l10n().knowledgeStatusPending();
  }
  auto* status = styled(mark + QStringLiteral(" ") + text, "bodySmall", card);
  status->setObjectName(QStringLiteral("documentStatus"));
  status->setStyleSheet(QStringLiteral("color:%1;").arg(colour));
  texts->addWidget(status);
  row->addLayout(texts, 1);
  // Tested before staleness: a document under refresh is usually still in the stale set, and
  // showing the spinner instead of the button keeps a second run from being started here.
  if (_refreshingIds.contains(document.id)) {
    auto* spinner = new QProgressBar(card);
    spinner->setObjectName(QStringLiteral("refreshingEmbeddings"));
    // A range from 0 to 0 makes Qt show a busy bar without a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(36, 8);
    row->addWidget(spinner);
  } else if (_staleEmbeddingIds.contains(document.id)) {
    auto* refresh = new QToolButton(card);
    refresh->setObjectName(QStringLiteral("refreshEmbeddings"));
    refresh->setText(QStringLiteral("🪄"));
    refresh->setToolTip(l10n().knowledgeRefreshTooltip());
    refresh->setAutoRaise(true);
    connect(refresh, &QToolButton::clicked, this,
            [this, document]() { platform::detach(refreshEmbeddings(document), "refresh embeddings"); });
    row->addWidget(refresh);
  }
  auto* remove = new QToolButton(card);
  remove->setObjectName(QStringLiteral("deleteDocument"));
  remove->setText(QStringLiteral("🗑"));
  remove->setToolTip(l10n().knowledgeDelete());
  remove->setAutoRaise(true);
  connect(remove, &QToolButton::clicked, this,
          [this, document]() { platform::detach(confirmDeleteDocument(document), "delete document"); });
  row->addWidget(remove);
  return card;
}

QWidget* ScreenKnowledgeBaseDocuments::buildEmptyState() {
  return knowledge_ui::emptyState(
      this,
      {"documentsEmpty", QStringLiteral("📄"), l10n().knowledgeNoDocumentsTitle(), l10n().knowledgeNoDocumentsBody(),
       QStringLiteral("⬆  ") + l10n().knowledgeAddFirstDocument(), "addFirstDocument"},
      [this]() { addDocument(); });
}

// The file dialog runs its own event loop, so another call can arrive while it is open; _picking
// turns that one away.
void ScreenKnowledgeBaseDocuments::addDocument() {
  if (_picking) return;
  _picking = true;
  QString path;
  if (filePicker()) {
    path = filePicker()();
  } else {
    path = QFileDialog::getOpenFileName(window(), QString(), QString(),
                                        l10n().knowledgeDocumentFilter() + QStringLiteral(" (*.pdf *.txt *.md)"));
  }
  _picking = false;
  // An empty path means the choice was cancelled.
  if (path.isEmpty()) return;
  platform::detach(addDocumentFile(path), "add document");
}

// Registers the file, then leaves the slow part to indexInBackground. The path is taken by value,
// as a coroutine may outlive its caller's string. When adding fails, the error is shown and
// nothing is indexed.
QCoro::Task<> ScreenKnowledgeBaseDocuments::addDocumentFile(QString path) {
  QPointer<ScreenKnowledgeBaseDocuments> self(this);
  RagDocument document;
  try {
    document = RAGManager::addDocument(path, _base.id);
  } catch (const KnowledgeError& e) {
    if (self) say(l10n().knowledgeAddError(e.textForm()));
    co_return;
  }
  // Reloaded before indexing starts, so the new document has its row while the work goes on.
  platform::detach(loadDocuments(), "knowledge base documents");
  say(l10n().knowledgeAddingDocument(document.fileName), 2000);
  platform::detach(indexInBackground(document), "index document");
}

// Waits for the indexing, reloads the list whether it worked or not, so the row shows the new
// status, and only then reports. The document is a copy held by the coroutine, which keeps its id
// and name usable however the list changes.
QCoro::Task<> ScreenKnowledgeBaseDocuments::indexInBackground(RagDocument document) {
  QPointer<ScreenKnowledgeBaseDocuments> self(this);
  // The error is kept for later because C++ allows no co_await inside a catch block, and the
  // reload has to come before the message.
  std::optional<QString> failure;
  try {
    auto indexing = RAGManager::indexDocument(document.id);
    co_await std::move(indexing);
  } catch (const KnowledgeError& e) {
    failure = e.textForm();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  auto loading = loadDocuments();
  co_await std::move(loading);
  // Asked again, since the screen may have been closed during the second wait as well.
  if (!self) co_return;
  say(failure ? l10n().knowledgeIndexError(indexReason(*failure)) : l10n().knowledgeIndexed(document.fileName));
  // Called last, so whoever listens finds the rows and the message already updated.
  if (_indexingDone) _indexingDone();
}

// The id goes into _refreshingIds first, so the rebuild shows the spinner. After the work, success
// reports the count and reloads, which also works out the stale set again, while a KnowledgeError
// is kept and reported below. Both paths then take the id out and rebuild.
QCoro::Task<> ScreenKnowledgeBaseDocuments::refreshEmbeddings(RagDocument document) {
  QPointer<ScreenKnowledgeBaseDocuments> self(this);
  _refreshingIds.insert(document.id);
  rebuild();
  std::optional<QString> failure;
  try {
    auto refreshing = RAGManager::reindexEmbeddings(document.id);
    const int count = co_await std::move(refreshing);
    if (self) {
      say(l10n().knowledgeEmbedded(QString::number(count), document.fileName));
      auto loading = loadDocuments();
      co_await std::move(loading);
    }
  } catch (const KnowledgeError& e) {
    failure = e.textForm();
  }
  // Covers a screen closed during either wait above, since both paths meet here.
  if (!self) co_return;
  if (failure) {
    QString reason = *failure;
    const qsizetype at = reason.indexOf(QStringLiteral("Exception: "));
    // 11 is the length of the mark. Unlike indexReason this keeps the text before it and removes
    // only the first mark: "A: Exception: B" becomes "A: B".
    if (at >= 0) reason.remove(at, 11);
    say(l10n().knowledgeRefreshFailed(reason));
  }
  // The reload above has drawn the row with the id still in the set, so the spinner goes only with
  // this rebuild.
  _refreshingIds.remove(document.id);
  rebuild();
}

// Not a coroutine itself: it prepares the handler and passes on the task of confirmDeletion.
QCoro::Task<> ScreenKnowledgeBaseDocuments::confirmDeleteDocument(RagDocument document) {
  QPointer<ScreenKnowledgeBaseDocuments> self(this);
  // The dialog belongs to the window, so this screen may be gone when Delete is pressed. The
  // document is deleted even then, and only the reload and the message are skipped.
  auto remove = [self, document]() {
    bool deleted = true;
    try {
      RAGManager::deleteDocument(document.id);
    } catch (const KnowledgeError&) {
      deleted = false;  // the store reports its own failure
    }
    if (!self) return;
    // Runs after a failed deletion too, so the list shows what is really stored; the success
    // message is left out then.
    platform::detach(self->loadDocuments(), "knowledge base documents");
    if (deleted) self->say(l10n().knowledgeDocumentDeleted(document.fileName));
  };
  return knowledge_ui::confirmDeletion(window(), "deleteDocumentDialog", l10n().knowledgeDeleteDocumentTitle(),
                                       l10n().knowledgeDeleteDocumentBody(document.fileName), std::move(remove));
}

}  // namespace corvelle::app
