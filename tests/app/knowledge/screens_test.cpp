// The two knowledge-base screens offscreen: empty states, dialogs, banners by model state,
// the model download from a loopback hub, adding, indexing, refreshing and deleting documents.

#include "cloud_providers/sqlite_database.h"
#include "common/await_result.h"
#include "common/http_peer.h"
#include "knowledge/knowledge_store.h"
#include "knowledge/rag_embedding_manager.h"
#include "knowledge/rag_manager.h"
#include "knowledge/ui/screen_knowledge_base_documents.h"
#include "knowledge/ui/screen_knowledge_bases.h"
#include "l10n/localization.h"
#include "model_library/model_hub.h"
#include "platform/app_paths.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"
#include "tiny_gguf.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>

using namespace corvelle::app;
using corvelle::test::waitUntil;

namespace {

// Only visible windows count, so a dialog that is closed but not yet destroyed is already reported
// as gone. The cast is unchecked: the name must belong to a QDialog.
QDialog* openDialog(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String(name) && w->isVisible()) return static_cast<QDialog*>(w);
  return nullptr;
}

// The search goes through all descendants and gives the first match, so where several rows share
// an object name only one of them is seen. A missing widget gives null, which the tests use as the
// check that something is not on screen.
template <typename T = QWidget>
T* child(QWidget* parent, const char* name) {
  return parent->findChild<T*>(QString::fromLatin1(name));
}

QString labelText(QWidget* parent, const char* name) {
  auto* label = child<QLabel>(parent, name);
  return label ? label->text() : QStringLiteral("<none>");
}

// Handles what is already queued, for at most 50 ms, and does not wait for work that has yet to
// arrive. Results that come from another thread or a timer need waitUntil or finish instead.
void settle() { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); }

class Screens : public ::testing::Test {
 protected:
  corvelle::test::TempHome home;
  // The picker is static and outlives the screen. A test may install a lambda that refers to its
  // own locals, so it has to be dropped before the next test opens a documents screen.
  void TearDown() override { ScreenKnowledgeBaseDocuments::setFilePickerForTesting({}); }
  // The QFile is destroyed on return, which closes and flushes it, so the bytes are on disk before
  // the caller uses the path.
  QString file(const QString& name, const QByteArray& bytes) {
    const QString path = home.file(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
  }
};

}  // namespace

TEST_F(Screens, CreateFromTheEmptyStateWithATrimmedName) {
  ScreenKnowledgeBases screen;
  screen.resize(800, 700);
  screen.show();
  ASSERT_TRUE(child(&screen, "knowledgeBasesEmpty"));
  child<QPushButton>(&screen, "createFirstKnowledgeBase")->click();
  // The dialog is opened by a button here, so the test holds no task to finish and has to poll for
  // the window, both when it appears and when it goes.
  ASSERT_TRUE(waitUntil([] { return openDialog("knowledgeBaseDialog") != nullptr; }));
  QDialog* dialog = openDialog("knowledgeBaseDialog");
  // Blank: refused, nothing stored, the dialog stays.
  child<QLineEdit>(dialog, "knowledgeBaseNameField")->setText(QStringLiteral("   "));
  child<QPushButton>(dialog, "knowledgeBaseSave")->click();
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("Please enter a knowledge base name"));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(RAGManager::getKnowledgeBases().isEmpty());

  child<QLineEdit>(dialog, "knowledgeBaseNameField")->setText(QStringLiteral("  Work  "));
  child<QPlainTextEdit>(dialog, "knowledgeBaseDescriptionField")->setPlainText(QStringLiteral(" Reports "));
  // Tiles are picked by position, counted from zero, so this is the tenth icon and the next line
  // takes the fourth colour. Reordering either palette changes what the checks below must expect.
  dialog->findChildren<QToolButton*>(QStringLiteral("iconTile")).at(9)->click();   // 🧠
  dialog->findChildren<QToolButton*>(QStringLiteral("colorTile")).at(3)->click();  // #FF6B6B
  child<QPushButton>(dialog, "knowledgeBaseSave")->click();
  ASSERT_TRUE(waitUntil([] { return openDialog("knowledgeBaseDialog") == nullptr; }));
  // The message quotes the field as typed, with its two spaces on each side, while the stored name
  // and description are trimmed.
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("Knowledge base \"  Work  \" created"));
  const auto bases = RAGManager::getKnowledgeBases();
  ASSERT_EQ(bases.size(), 1);
  EXPECT_EQ(bases[0].name, QStringLiteral("Work"));
  EXPECT_EQ(bases[0].description, QStringLiteral("Reports"));
  EXPECT_EQ(bases[0].icon, QStringLiteral("🧠"));
  EXPECT_EQ(bases[0].color, QStringLiteral("#FF6B6B"));
  // Gives the screen a turn to rebuild its list before the empty state is looked for.
  settle();
  EXPECT_FALSE(child(&screen, "knowledgeBasesEmpty"));
  EXPECT_EQ(labelText(&screen, "knowledgeBaseCounts"), QStringLiteral("0 documents • 0.0MB"));
}

// The stored icon is a name that no tile offers, so the dialog opens with no icon checked. Saving
// without a choice must then keep the old icon and colour instead of falling back to a default.
TEST_F(Screens, EditKeepsWhatIsNotChosenAndDeleteClears) {
  auto base = RAGManager::createKnowledgeBase(QStringLiteral("Old"), QString(), QStringLiteral("bookmark_add"),
                                              QStringLiteral("#123456"));
  RAGManager::addDocument(file(QStringLiteral("a.txt"), "abc"), base.id);
  // Read again because the copy from createKnowledgeBase was made before the document was added.
  // The dialog is given the record with its current counts.
  base = *RAGManager::getKnowledgeBaseById(base.id);
  ScreenKnowledgeBases screen;
  screen.show();
  EXPECT_EQ(labelText(&screen, "knowledgeBaseCounts"), QStringLiteral("1 documents • 0.0MB"));
  EXPECT_EQ(labelText(&screen, "knowledgeBaseIcon"), QStringLiteral("bookmark_add"));
  // The dialog is already up when the call returns, so it can be looked up without waiting. The
  // task is finished only after Save is clicked, since until then it is waiting for an answer.
  auto editing = screen.showEditDialog(base);
  QDialog* dialog = openDialog("knowledgeBaseDialog");
  ASSERT_TRUE(dialog);
  for (auto* tile : dialog->findChildren<QToolButton*>(QStringLiteral("iconTile"))) EXPECT_FALSE(tile->isChecked());
  child<QLineEdit>(dialog, "knowledgeBaseNameField")->setText(QStringLiteral(" New "));
  child<QPushButton>(dialog, "knowledgeBaseSave")->click();
  corvelle::test::finish(std::move(editing));
  const auto edited = *RAGManager::getKnowledgeBaseById(base.id);
  EXPECT_EQ(edited.name, QStringLiteral("New"));
  EXPECT_EQ(edited.icon, QStringLiteral("bookmark_add"));
  EXPECT_EQ(edited.color, QStringLiteral("#123456"));
  // The edit writes the whole record back, so the fields the dialog does not show are checked too:
  // the creation time, the one document and its 3 bytes ("abc").
  EXPECT_EQ(edited.createdAt, base.createdAt);
  EXPECT_EQ(edited.documentCount, 1);
  EXPECT_EQ(edited.totalSizeBytes, 3);
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("Knowledge base updated"));

  // Takes the edited record, not the first one, so the closing message names "New".
  auto deleting = screen.confirmDelete(edited);
  dialog = openDialog("deleteKnowledgeBaseDialog");
  ASSERT_TRUE(dialog);
  child<QPushButton>(dialog, "confirmDelete")->click();
  corvelle::test::finish(std::move(deleting));
  EXPECT_TRUE(RAGManager::getKnowledgeBases().isEmpty());
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("Knowledge base \"New\" deleted"));
  settle();
  EXPECT_TRUE(child(&screen, "knowledgeBasesEmpty"));
}

TEST_F(Screens, BannersFollowTheModelState) {
  struct Case {
    bool installed;
    std::optional<int> version;
    bool embedding, migration;
  };
  // No file asks for a download. A file with no recorded version, or with version 1, asks for a
  // migration, and version 2 shows neither. The second row also shows that setting a path does not
  // by itself mark the model as current.
  const Case cases[] = {{false, std::nullopt, true, false},
                        {true, std::nullopt, false, true},
                        {true, 1, false, true},
                        {true, 2, false, false}};
  auto& prefs = corvelle::platform::Preferences::instance();
  const QString model = file(QStringLiteral("model.gguf"), "gguf");
  for (const Case& c : cases) {
    // Preferences is one shared instance, so both keys are removed each time round; otherwise a
    // path or version from the row before would decide the banner.
    prefs.remove(QStringLiteral("rag_embedding_model_path"));
    prefs.remove(QStringLiteral("rag_embedding_model_version"));
    if (c.installed) RagEmbeddingManager::setModelPath(model);
    if (c.version) prefs.setInt(QStringLiteral("rag_embedding_model_version"), *c.version);
    // The screen is neither shown nor given events before the checks, so the banners have to be in
    // place once the constructor returns.
    ScreenKnowledgeBases screen;
    EXPECT_EQ(child(&screen, "embeddingBanner") != nullptr, c.embedding);
    EXPECT_EQ(child(&screen, "migrationBanner") != nullptr, c.migration);
    // In the last row both lookups find nothing, so the pointer is null and the closing step is
    // skipped. In the others, closing one banner must not bring up the other.
    if (QWidget* banner = c.embedding ? child(&screen, "embeddingBanner") : child(&screen, "migrationBanner")) {
      child<QToolButton>(banner, "bannerClose")->click();
      settle();
      EXPECT_FALSE(child(&screen, "embeddingBanner"));
      EXPECT_FALSE(child(&screen, "migrationBanner"));
    }
  }
}

TEST_F(Screens, DownloadShowsProgressAndInstallsTheModel) {
  // The four letters "GGUF" open the body because a download without them is refused as no model.
  // The filler is shortened by 4 to make exactly 300,000 bytes.
  const std::string body = "GGUF" + std::string(300000 - 4, 'm');
  // Written by the test and read by the server's handler on another thread, hence atomic.
  std::atomic<bool> release{false};
  // Declared after body and release, which its handlers hold by reference, so it is destroyed
  // before them.
  HttpPeer hub;
  hub.server.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    // The repository name is part of the request path, so the preference set below decides whether
    // the hub answers 404 or sends the model.
    if (req.path.find("missing") != std::string::npos) {
      res.status = 404;
      return;
    }
    // No length: the screen cannot show a figure until the end.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // A chunked answer has no length, so the provider itself must say when it is over. The
      // 300,000 bytes go out as four pieces of 65,536 and one of 37,856; the next call arrives
      // with offset 300,000 and ends the body.
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      sink.write(body.data() + offset, std::min<size_t>(65536, body.size() - offset));
      return true;
    });
  });
  hub.start();
  ModelHub::setBaseUrl(hub.url());
  auto& prefs = corvelle::platform::Preferences::instance();
  prefs.setString(QStringLiteral("rag_embedding_model_repo"), QStringLiteral("missing/repo"));
  ScreenKnowledgeBases screen;
  corvelle::test::finish(screen.downloadEmbeddingModel());
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("Download failed: HTTP 404"));
  // After a failure the offer to download is back, so the same screen can be used for the second
  // attempt.
  EXPECT_TRUE(child(&screen, "downloadModel"));
  EXPECT_FALSE(RagEmbeddingManager::isAvailable());

  prefs.setString(QStringLiteral("rag_embedding_model_repo"), QStringLiteral("owner/embedding"));
  auto downloading = screen.downloadEmbeddingModel();
  settle();
  // The hub holds back the body until release is set, so these checks see a transfer that cannot
  // finish under them. A maximum of 0 is how QProgressBar shows a busy bar without a figure.
  EXPECT_EQ(labelText(&screen, "downloadStatus"), QStringLiteral("Starting download…"));
  EXPECT_EQ(child<QProgressBar>(&screen, "downloadProgress")->maximum(), 0) << "indeterminate";
  EXPECT_FALSE(child(&screen, "bannerClose"));
  EXPECT_FALSE(child(&screen, "downloadModel"));
  release = true;
  corvelle::test::finish(std::move(downloading));
  EXPECT_TRUE(RagEmbeddingManager::isAvailable());
  // A completed download also records the current version; with the path alone the migration
  // banner would show.
  EXPECT_FALSE(RagEmbeddingManager::isModelVersionStale());
  EXPECT_TRUE(RagEmbeddingManager::modelPath()->endsWith(QStringLiteral("/documents/embeddinggemma-300m-q8_0.gguf")));
  EXPECT_EQ(QFileInfo(*RagEmbeddingManager::modelPath()).size(), qint64(body.size()));
  settle();
  EXPECT_FALSE(child(&screen, "embeddingBanner"));
  EXPECT_FALSE(child(&screen, "migrationBanner"));
  // The base URL is static and still points at this test's server, so it is replaced before the
  // test ends.
  ModelHub::setBaseUrl(QString());
}

TEST_F(Screens, DocumentsAddIndexRefreshAndDelete) {
  const auto base = RAGManager::createKnowledgeBase(QStringLiteral("Docs"), QString(), QStringLiteral("📚"),
                                                    QStringLiteral("#4A90E2"));
  ScreenKnowledgeBaseDocuments screen(base);
  screen.show();
  settle();
  ASSERT_TRUE(child(&screen, "documentsEmpty"));
  EXPECT_EQ(labelText(&screen, "documentCount"), QStringLiteral("0"));
  EXPECT_EQ(labelText(&screen, "sizeUsed"), QStringLiteral("0.0"));

  // 10,240 bytes are 0.0098 MB: the row shows two decimals, "0.01MB", while a total with one
  // decimal would still read "0.0".
  const QString good = file(QStringLiteral("notes.txt"), QByteArray(10240, 'w'));
  const QString blank = file(QStringLiteral("blank.md"), "   ");
  int done = 0;
  // The hook runs after a failed indexing as well as a good one, so the counter can be waited on
  // in both cases.
  screen.setIndexingDoneForTesting([&done] { ++done; });
  QString next = good;
  // The lambda reads next through a reference, so later steps change the picked file by assigning
  // to it, without installing a new picker.
  ScreenKnowledgeBaseDocuments::setFilePickerForTesting([&next] { return next; });
  child<QPushButton>(&screen, "addFirstDocument")->click();
  ASSERT_TRUE(waitUntil([&] { return done == 1; }));
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("notes.txt indexed successfully!"));
  EXPECT_EQ(labelText(&screen, "documentSize"), QStringLiteral("TXT • 0.01MB"));
  EXPECT_EQ(labelText(&screen, "documentStatus"), QStringLiteral("✔ 6 chunks"));
  EXPECT_EQ(labelText(&screen, "documentCount"), QStringLiteral("1"));
  EXPECT_EQ(labelText(&screen, "sizeUsed"), QStringLiteral("0.0")) << "the size is the one the screen opened with";
  EXPECT_FALSE(child(&screen, "refreshEmbeddings"));

  next = blank;
  child<QPushButton>(&screen, "addDocument")->click();
  // Indexing fails, but the document has already been added and stays in the list. That is why
  // there are two to delete at the end.
  ASSERT_TRUE(waitUntil([&] { return done == 2; }));
  EXPECT_EQ(screen.lastMessage(),
            QStringLiteral("Error indexing: File is empty. Please add some content to the file first."));
  // home.file gives only a path and nothing is written there. Adding fails before indexing begins,
  // so the test waits for the message and not for the counter.
  next = home.file(QStringLiteral("vanished.txt"));
  child<QPushButton>(&screen, "addDocument")->click();
  ASSERT_TRUE(waitUntil([&] { return screen.lastMessage().startsWith(QStringLiteral("Error adding")); }));
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("Error adding document: Exception: File not found: ") + next);

  // A model installed after indexing: the refresh button shows, then goes.
  RagEmbeddingManager::setModelPath(QString::fromStdString(corvelle::test::tinyGgufPath()));
  // The model was set behind the screen's back, so the list is loaded again to make the refresh
  // button appear.
  corvelle::test::finish(screen.loadDocuments());
  auto* refresh = child<QToolButton>(&screen, "refreshEmbeddings");
  ASSERT_TRUE(refresh);
  auto refreshing = screen.refreshEmbeddings(screen.documents().at(0));
  // Checked before the task is finished: the busy mark has to be there as soon as
  // refreshEmbeddings returns.
  EXPECT_TRUE(child(&screen, "refreshingEmbeddings"));
  corvelle::test::finish(std::move(refreshing));
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("Embedded 6 chunks in notes.txt"));
  settle();
  // The lookup covers the whole screen, so this also shows that blank.md, which has no chunks,
  // offers no refresh.
  EXPECT_FALSE(child(&screen, "refreshEmbeddings"));
  EXPECT_FALSE(child(&screen, "refreshingEmbeddings"));

  // A copy, because each deletion changes the screen's own list while the loop runs. The order is
  // that of adding, so blank.md goes last and is named in the final message.
  const QList<RagDocument> listed = screen.documents();
  for (const RagDocument& document : listed) {
    auto deleting = screen.confirmDeleteDocument(document);
    QDialog* dialog = openDialog("deleteDocumentDialog");
    ASSERT_TRUE(dialog);
    child<QPushButton>(dialog, "confirmDelete")->click();
    corvelle::test::finish(std::move(deleting));
  }
  EXPECT_EQ(screen.lastMessage(), QStringLiteral("Document \"blank.md\" deleted"));
  ASSERT_TRUE(waitUntil([&] { return child(&screen, "documentsEmpty") != nullptr; }));
}

// Both screens in light, dark and right-to-left Arabic; pictures are saved only when
// CORVELLE_SCREENSHOT_DIR is set. The Arabic layout mirrors the screen.
TEST_F(Screens, LightDarkAndRightToLeft) {
  auto base = RAGManager::createKnowledgeBase(QStringLiteral("Research Papers"), QStringLiteral("Articles on soil"),
                                              QStringLiteral("🔬"), QStringLiteral("#50C878"));
  const auto document = RAGManager::addDocument(file(QStringLiteral("soil.txt"), "Soil holds water."), base.id);
  RAGManager::addDocument(file(QStringLiteral("paper.pdf"), "%PDF"), base.id);
  corvelle::test::finish(RAGManager::indexDocument(document.id));
  // Read again after the two documents were added, since the documents screen shows the size from
  // the record it is opened with.
  base = *RAGManager::getKnowledgeBaseById(base.id);
  auto& prefs = corvelle::platform::Preferences::instance();
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  // Theme, language and direction are applied before the screens are built, and each look gets new
  // screens, so nothing is carried over from the look before.
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    prefs.setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    QApplication::setLayoutDirection(QLatin1String(look.locale) == QLatin1String("ar") ? Qt::RightToLeft
                                                                                       : Qt::LeftToRight);
    ScreenKnowledgeBases bases;
    bases.resize(720, 560);
    bases.show();
    settle();
    ScreenKnowledgeBaseDocuments documents(base);
    documents.resize(720, 560);
    documents.show();
    corvelle::test::finish(documents.loadDocuments());
    settle();
    EXPECT_EQ(bases.layoutDirection(), QApplication::layoutDirection());
    if (!dir.isEmpty()) {
      bases.grab().save(dir + QStringLiteral("/knowledge_bases_%1.png").arg(QLatin1String(look.name)));
      documents.grab().save(dir + QStringLiteral("/knowledge_documents_%1.png").arg(QLatin1String(look.name)));
    }
  }
  // Language, direction and theme belong to the whole process, so they are put back for the tests
  // that run after this one.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  QApplication::setLayoutDirection(Qt::LeftToRight);
  prefs.remove(QStringLiteral("brightness"));
  AppTheme::apply();
}

// A body that ends before its announced length is no model: the installed file, its stored
// path and its version stay as they were.
TEST_F(Screens, ADownloadCutShortKeepsTheInstalledModel) {
  // The old model lies at the very path the download is aimed at, so writing straight into that
  // file would destroy it.
  const QString installed =
      QDir(corvelle::platform::AppPaths::documentsDir()).filePath(RagEmbeddingManager::kInstalledFileName);
  {
    QFile f(installed);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old model");
  }
  RagEmbeddingManager::setModelPath(installed);
  // Version 1 counts as stale and a completed download would replace it, so a model that is still
  // stale at the end shows the version was left alone.
  corvelle::platform::Preferences::instance().setInt(QStringLiteral("rag_embedding_model_version"), 1);
  HttpPeer hub;
  hub.server.Get(R"(/(.*))", [](const httplib::Request&, httplib::Response& res) {
    // The first call sends 50,000 of the announced 100,000 bytes. The second arrives with offset
    // 50,000 and returns false, which makes the server drop the connection.
    res.set_content_provider(100000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= 50000) return false;  // the connection drops half-way
      const std::string part(50000, 'n');
      sink.write(part.data(), part.size());
      return true;
    });
  });
  hub.start();
  ModelHub::setBaseUrl(hub.url());
  std::optional<QString> failure;
  // An empty failure could mean success or a callback that never ran, so a separate flag records
  // that it ran.
  bool finished = false;
  corvelle::test::finish(RagEmbeddingManager::downloadModel(installed, {}, [&](std::optional<QString> error) {
    failure = error;
    finished = true;
  }));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(failure.has_value());
  QFile f(installed);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("old model"));
  EXPECT_EQ(RagEmbeddingManager::modelPath(), installed);
  EXPECT_TRUE(RagEmbeddingManager::isModelVersionStale());
  ModelHub::setBaseUrl(QString());
}

// A download that is not a GGUF model (a sign-in page served with 200) is said and removed,
// never taken as the model.
TEST_F(Screens, ADownloadThatIsNotAModelIsRefused) {
  HttpPeer hub;
  hub.server.Get(R"(/(.*))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>please sign in</html>", "text/html");
  });
  hub.start();
  ModelHub::setBaseUrl(hub.url());
  const QString target = home.file(QStringLiteral("model.gguf"));
  std::optional<QString> failure;
  corvelle::test::finish(
      RagEmbeddingManager::downloadModel(target, {}, [&](std::optional<QString> error) { failure = error; }));
  // An assertion, because the next line dereferences the optional.
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, QStringLiteral("The downloaded file is not a valid embedding model (GGUF) and was removed."));
  EXPECT_FALSE(QFileInfo::exists(target));
  EXPECT_FALSE(RagEmbeddingManager::isAvailable());
  ModelHub::setBaseUrl(QString());
}

// A store that refuses writes: the screens stay up, claim nothing, and a document that could not
// be taken off its list keeps its chunks and vectors.
TEST_F(Screens, AStoreThatRefusesWritesLosesNothing) {
  RagEmbeddingManager::setModelPath(QString::fromStdString(corvelle::test::tinyGgufPath()));
  const auto base = RAGManager::createKnowledgeBase(QStringLiteral("Docs"), QString(), QStringLiteral("📚"),
                                                    QStringLiteral("#4A90E2"));
  const auto document = RAGManager::addDocument(file(QStringLiteral("a.txt"), "Tides turn twice a day."), base.id);
  corvelle::test::finish(RAGManager::indexDocument(document.id));
  // Both assertions prove there is something to lose; without chunks and vectors the survival
  // checks below would mean nothing. The model is set before indexing so that vectors are made.
  ASSERT_EQ(RAGManager::getChunks(document.id).size(), 1);
  ASSERT_TRUE(RagEmbeddingManager::loadEmbeddings(document.id));
  {
    SqliteDatabase side(KnowledgeStore::databasePath());
    // The triggers stay in the database file after this connection closes. They abort inserts and
    // updates of every list except the chunk lists, and deletes are not blocked at all. Code that
    // cleared the chunks before updating the document list would therefore succeed in the first
    // step, fail in the second and be caught here.
    side.exec(
        "CREATE TRIGGER full_insert BEFORE INSERT ON lists WHEN NEW.key NOT LIKE 'rag_chunks_%' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
        "CREATE TRIGGER full_update BEFORE UPDATE ON lists WHEN NEW.key NOT LIKE 'rag_chunks_%' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  }

  ScreenKnowledgeBaseDocuments documents(base);
  documents.show();
  settle();
  auto deleting = documents.confirmDeleteDocument(RAGManager::getDocuments(base.id).at(0));
  QDialog* dialog = openDialog("deleteDocumentDialog");
  ASSERT_TRUE(dialog);
  // The click runs the handler directly, so an exception from the store that the screen did not
  // handle would come out of this call.
  EXPECT_NO_THROW(child<QPushButton>(dialog, "confirmDelete")->click());
  corvelle::test::finish(std::move(deleting));
  EXPECT_EQ(RAGManager::getDocuments(base.id).size(), 1);
  EXPECT_EQ(RAGManager::getChunks(document.id).size(), 1);
  EXPECT_TRUE(RagEmbeddingManager::loadEmbeddings(document.id));
  EXPECT_NE(documents.lastMessage(), QStringLiteral("Document \"a.txt\" deleted"));

  ScreenKnowledgeBases screen;
  screen.show();
  auto creating = screen.showCreateDialog();
  dialog = openDialog("knowledgeBaseDialog");
  ASSERT_TRUE(dialog);
  child<QLineEdit>(dialog, "knowledgeBaseNameField")->setText(QStringLiteral("Second"));
  EXPECT_NO_THROW(child<QPushButton>(dialog, "knowledgeBaseSave")->click());
  EXPECT_TRUE(dialog->isVisible()) << "what was typed stays";
  EXPECT_NE(screen.lastMessage(), QStringLiteral("Knowledge base \"Second\" created"));
  // The failed save leaves the dialog open, and the task ends only with the dialog, so it is
  // dismissed before finish waits for it.
  dialog->reject();
  corvelle::test::finish(std::move(creating));

  auto removing = screen.confirmDelete(base);
  dialog = openDialog("deleteKnowledgeBaseDialog");
  ASSERT_TRUE(dialog);
  EXPECT_NO_THROW(child<QPushButton>(dialog, "confirmDelete")->click());
  corvelle::test::finish(std::move(removing));
  // Exactly one base means two things: "Docs" was not removed and "Second" was never stored.
  EXPECT_EQ(RAGManager::getKnowledgeBases().size(), 1);
  EXPECT_EQ(RAGManager::getChunks(document.id).size(), 1);
}

// The screen left and opened again while the model downloads: the new one follows the transfer
// under way instead of starting a second one into the same file.
TEST_F(Screens, AScreenOpenedDuringADownloadFollowsIt) {
  const std::string body = "GGUF" + std::string(200000 - 4, 'm');
  std::atomic<bool> release{false};
  std::atomic<int> requests{0};
  HttpPeer hub;
  hub.server.Get(R"(/(.*))", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    // The length is announced this time, so the screen can work out a figure: 65,536 / 200,000 is
    // 32.8, shown as 33%. Only the call at offset 0 passes at once; later ones wait for release.
    // The last piece is the 3,392 bytes that remain.
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               while (offset > 0 && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               sink.write(body.data() + offset, std::min<size_t>(length, 65536));
                               return true;
                             });
  });
  hub.start();
  ModelHub::setBaseUrl(hub.url());
  // Held by pointer so that the screen can be destroyed in the middle of the transfer.
  auto first = std::make_unique<ScreenKnowledgeBases>();
  first->show();
  // Detached because the task has to go on after its screen is gone, and nothing here waits for
  // it.
  corvelle::platform::detach(first->downloadEmbeddingModel(), "test download");
  // The first 65,536 of 200,000 bytes arrive, then the hub waits.
  ASSERT_TRUE(
      waitUntil([&] { return labelText(first.get(), "downloadStatus") == QStringLiteral("Downloading… 33%"); }));
  first.reset();

  ScreenKnowledgeBases second;
  second.show();
  settle();
  // The second screen is never told to download, so what it shows can only come from the transfer
  // the first one began.
  EXPECT_FALSE(child(&second, "downloadModel")) << "no second transfer is offered";
  EXPECT_EQ(labelText(&second, "downloadStatus"), QStringLiteral("Downloading… 33%"));
  release = true;
  ASSERT_TRUE(waitUntil([] { return RagEmbeddingManager::isAvailable(); }));
  ASSERT_TRUE(waitUntil([&] { return child(&second, "embeddingBanner") == nullptr; }));
  // One request for the whole test: the second screen joined the transfer and did not ask the hub
  // again.
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(QFileInfo(*RagEmbeddingManager::modelPath()).size(), qint64(body.size()));
  ModelHub::setBaseUrl(QString());
}

// The documents page open inside the screen dialog (after a cancelled file pick), then the
// dialog closed with Esc: both screens go with it, and neither is rebuilt while it is destroyed.
TEST_F(Screens, TheScreenDialogClosesWithADocumentsPageOpen) {
  const auto base = RAGManager::createKnowledgeBase(QStringLiteral("Docs"), QString(), QStringLiteral("📚"),
                                                    QStringLiteral("#4A90E2"));
  QWidget window;
  window.resize(1280, 800);
  window.show();
  auto opening = showDesktopScreenDialog(&window, [](QDialog*) -> QWidget* { return new ScreenKnowledgeBases(); });
  settle();
  QDialog* dialog = openDialog("desktopScreenDialog");
  ASSERT_TRUE(dialog);
  auto* screen = dialog->findChild<ScreenKnowledgeBases*>();
  ASSERT_TRUE(screen);
  // Detached so that the test can go on while the documents page is open.
  corvelle::platform::detach(screen->viewKnowledgeBase(base), "test view");
  settle();
  auto* documents = dialog->findChild<ScreenKnowledgeBaseDocuments*>();
  ASSERT_TRUE(documents);
  ScreenKnowledgeBaseDocuments::setFilePickerForTesting([] { return QString(); });
  documents->addDocument();
  // Becomes null when the dialog is destroyed, so its end can be checked without touching a
  // dangling pointer.
  QPointer<QDialog> guard(dialog);
  QTest::keyClick(dialog, Qt::Key_Escape);
  corvelle::test::resultOf(std::move(opening));
  // Deferred deletions wait for control to return to an event loop, which does not happen inside a
  // test body, so they are delivered by hand. This is the step in which the dialog and both
  // screens inside it are torn down.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  settle();
  EXPECT_TRUE(guard.isNull());
  EXPECT_FALSE(openDialog("desktopScreenDialog"));
}
