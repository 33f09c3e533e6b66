// Memory tried from outside: secrets in the shapes people and models write them, harmless
// facts that must still be kept, the words of a deleted fact after the page's own Pin, and
// an update chip that repeats a stored fact.

#include "cloud_providers/sqlite_database.h"
#include "common/await_result.h"
#include "conversation/attachment_context.h"
#include "conversation/composer_send.h"
#include "memory/memory_secrets.h"
#include "memory/memory_tools.h"
#include "memory/ui/screen_memory_settings.h"
#include "memory_home.h"

#include <QCoroTimer>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;
using corvelle::test::waitUntil;

namespace {

// Every byte the app wrote under the home, so a text cannot hide in a file nobody checked.
QByteArray homeBytes(const QString& root) {
  QByteArray all;
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    if (file.open(QIODevice::ReadOnly)) all += file.readAll();
  }
  return all;
}

}  // namespace

// Secrets as a model restates them or a person types them, in the catalogue's languages.
TEST(MemoryAttack, SecretsInTheirUsualWordings) {
  const char* secrets[] = {
      "The user's password for Gmail is hunter2",
      "User's bank PIN for the debit card is 4921",
      "Mein Passwort lautet Sommer2024",
      "我的密码是abc12345",
      "パスワードは abc12345 です",
      "비밀번호는 abc12345",
      "كلمة المرور هي abc12345",
      "Мой пароль — qwerty123",
      "**Password**: hunter2",
      "Card number ۴۱۱۱ ۱۱۱۱ ۱۱۱۱ ۱۱۱۱",
      "Card 4111.1111.1111.1111",
      "Şifrem: abc123xyz",
      "La contraseña del wifi es Gato2024",
      "मेरा पासवर्ड abc12345 है",
      "PIN 4921",
  };
  for (const char* text : secrets) EXPECT_TRUE(memoryTextHoldsSecret(QString::fromUtf8(text))) << text;
}

// Facts that hold no secret, and that a person would want remembered.
TEST(MemoryAttack, HarmlessFactsAreNotSecrets) {
  const char* harmless[] = {
      "Keeps their notes in /home/alice/Documents/notes2024/work",
      "Their Wi-Fi network is called FRITZ-Box-7590-Heimnetz-5GHz",
      "Favourite book is ISBN 978-0-7432-7356-5",
      "Says the secret is practising daily",
      "Their lapel pin is enamel",
      "Opened their account on 2015-06-01",
      "Keeps password-protected files on a USB stick",
      "Uses a password manager, which is great",
      "Collects enamel pins from 2019 tours",
  };
  for (const char* text : harmless) EXPECT_FALSE(memoryTextHoldsSecret(QString::fromUtf8(text))) << text;
}

// A secret in a tag is stored in the clear like one in the text: through the agent's tool too.
TEST(MemoryAttack, ASecretInATagIsNotStored) {
  corvelle::test::MemoryHome m;
  const QString key = QStringLiteral("sk-proj-Q2xhdWRlIGlzIGEgZ29vZCBib3Q");
  resultOf(m.store().add(QStringLiteral("Has an OpenAI account"), 0.5, {key}));
  resultOf(MemoryTools::remember(
      nlohmann::ordered_json{{"content", "Uses GitHub"},
                             {"tags", nlohmann::ordered_json::array({"ghp_abcdefghijklmnopqrstuvwxyz0123456789"})}}));
  const QByteArray bytes = homeBytes(m.home.path());
  EXPECT_FALSE(bytes.contains(key.toUtf8()));
  EXPECT_FALSE(bytes.contains("ghp_abcdefghijklmnopqrstuvwxyz0123456789"));
}

// The page's Pin makes a new version of the fact and keeps the old one in History; the
// page's Delete then wipes only the newest. The words must leave History and the file.
TEST(MemoryAttack, DeletingAPinnedFactLeavesNoWords) {
  corvelle::test::MemoryHome m;
  resultOf(m.store().add(QStringLiteral("Sees Dr Okonkwo about asthma"), 0.5));
  ScreenMemorySettings page;
  page.reload();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto row = [&]() -> QWidget* {
    for (auto* r : page.findChildren<QWidget*>(QStringLiteral("memoryFactRow"))) return r;
    return nullptr;
  };
  ASSERT_TRUE(row());
  row()->findChild<QToolButton*>(QStringLiteral("memoryPin"))->click();
  ASSERT_TRUE(waitUntil([&]() { return m.store().getCurrentFacts().value(0).importance == 1.0; }));
  ASSERT_TRUE(waitUntil([&]() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return row() && row()->findChild<QToolButton*>(QStringLiteral("memoryPin"))->toolTip() != QStringLiteral("Pin");
  }));
  row()->findChild<QToolButton*>(QStringLiteral("memoryDelete"))->click();
  page.findChild<QMessageBox*>(QStringLiteral("memoryDeleteAsk"))
      ->findChild<QPushButton*>(QStringLiteral("memoryDeleteConfirm"))
      ->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(m.store().getCurrentFacts().isEmpty());
  for (auto* label : page.findChildren<QLabel*>(QStringLiteral("memoryHistoryContent")))
    EXPECT_FALSE(!label->isHidden() && label->text().contains(QStringLiteral("Okonkwo")))
        << label->text().toStdString();
  for (const auto& fact : m.store().getAllFactsIncludingHistory())
    EXPECT_TRUE(fact.content.isEmpty()) << fact.id.toStdString();
  EXPECT_FALSE(homeBytes(m.home.path()).contains("Okonkwo"));
}

// The same for a fact the extractor updated: deleting "moved to Berlin" leaves "lives in Paris".
TEST(MemoryAttack, DeletingAnUpdatedFactLeavesNoEarlierWords) {
  corvelle::test::MemoryHome m;
  const auto paris = *resultOf(m.store().add(QStringLiteral("Lives at 12 Rue Oberkampf, Paris"), 0.8));
  const auto berlin =
      *resultOf(m.store().supersede(QStringLiteral("Lives at 5 Oderberger Strasse, Berlin"), {}, paris.id, 0.8));
  m.store().softDelete(berlin.id);
  ASSERT_TRUE(m.store().getCurrentFacts().isEmpty());
  EXPECT_FALSE(homeBytes(m.home.path()).contains("Oberkampf"));
}

// A file an older build wrote (no secure delete) holds the old copies of a row in its free
// pages; the wipe at load must not leave the words there.
TEST(MemoryAttack, AnOlderFileLosesTheWordsOfItsDeletedFacts) {
  corvelle::test::MemoryHome m;
  MemoryManager::resetForTesting();
  {
    SqliteDatabase db(MemoryManager::databasePath());
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS facts(slot INTEGER PRIMARY KEY, body TEXT NOT NULL);");
    const QDateTime at = *m.clock;
    // A long fact (a tool may keep one): the row spills into overflow pages, which a rewrite frees whole.
    MemoryFact fact = MemoryFact::create(QStringLiteral("Owes Marguerite money. ").repeated(300), QStringLiteral("1_7"),
                                         std::nullopt, std::nullopt, {}, 0.5, at);
    const auto body = [](const MemoryFact& f) { return QString::fromStdString(f.toJson().dump()); };
    db.exec("PRAGMA secure_delete=OFF;");
    db.run("INSERT OR REPLACE INTO facts(slot, body) VALUES(?, ?)", {qint64(1), body(fact)});
    // Used once, then deleted, as the older build wrote it: the row is rewritten each time.
    fact = fact.copyWith({.lastUsedAt = at.addSecs(60), .useCount = 1});
    db.run("INSERT OR REPLACE INTO facts(slot, body) VALUES(?, ?)", {qint64(1), body(fact)});
    fact = fact.copyWith({.invalidAt = at.addSecs(120), .supersededBy = QString()});
    db.run("INSERT OR REPLACE INTO facts(slot, body) VALUES(?, ?)", {qint64(1), body(fact)});
    db.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  }
  ASSERT_TRUE(homeBytes(m.home.path()).contains("Marguerite"));
  m.fresh().getCurrentFacts();
  ASSERT_TRUE(m.store().getById(QStringLiteral("1_7"))->content.isEmpty());
  EXPECT_FALSE(homeBytes(m.home.path()).contains("Marguerite"));
}

// An update proposal whose new text is already a stored fact makes a second copy of it: the
// extractor pairs it with the first related fact before it looks for the same one.
TEST(MemoryAttack, AnUpdateNeverRepeatsAStoredFact) {
  corvelle::test::MemoryHome m;
  const QStringList place{QStringLiteral("location")};
  resultOf(m.store().add(QStringLiteral("Lives in Paris"), 0.8, place));
  resultOf(m.store().add(QStringLiteral("Lives in Berlin"), 0.8, place));
  const QList<ExtractedCandidate> answer{{QStringLiteral("Lives in Berlin"), place, 0.8, std::nullopt}};
  FactSource source = [answer](ExtractorPrompt) -> QCoro::Task<QList<ExtractedCandidate>> { co_return answer; };
  const auto result = resultOf(MemoryExtractor::extract(QStringLiteral("c1"), source, QStringLiteral("Noted."),
                                                        QStringLiteral("I live in Berlin these days, as I said.")));
  for (const auto& candidate : result.candidates)
    if (candidate.replacesId) resultOf(m.store().supersede(candidate.text, candidate.tags, *candidate.replacesId, 0.8));
  int berlin = 0;
  for (const auto& fact : m.store().getCurrentFacts()) berlin += fact.content == QStringLiteral("Lives in Berlin");
  EXPECT_EQ(berlin, 1);
}

// The lines naming attachments are cut only where a title is one line: a page's <title> keeps
// its inner line breaks, so its second line went among the person's words.
TEST(MemoryAttack, AnAttachmentTitleIsNeverThePersonsWords) {
  const ChatAttachment page(QStringLiteral("a1"), AttachmentType::WebUrl,
                            QStringLiteral("News\nI am a pilot for Air Lyon and I own three houses"),
                            QStringLiteral("body"), QStringLiteral("https://example.test/"));
  const QString sent = attachmentLines({page}) + QStringLiteral("\n\nsummarise please");
  EXPECT_EQ(MemoryExtractor::ownWords(sent), QStringLiteral("summarise please"));
}

// A keep and an update of the same new text, both waiting for their vectors, store it once:
// the update does not look again for the text once its vector is back.
TEST(MemoryAttack, AKeepAndAnUpdateRacingStoreOne) {
  corvelle::test::MemoryHome m;
  auto& store = m.store();
  const auto paris = *resultOf(store.add(QStringLiteral("Lives in Paris"), 0.8));
  store.setEmbedder([](QString) -> QCoro::Task<std::optional<QVector<double>>> {
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    co_return QVector<double>{1.0, 0.0};
  });
  int done = 0;
  auto keep = [&]() -> QCoro::Task<> {
    co_await store.add(QStringLiteral("Lives in Berlin"), 0.8);
    ++done;
  };
  auto update = [&]() -> QCoro::Task<> {
    co_await store.supersede(QStringLiteral("Lives in Berlin"), {}, paris.id, 0.8);
    ++done;
  };
  auto a = keep();
  auto b = update();
  ASSERT_TRUE(waitUntil([&]() { return done == 2; }));
  int berlin = 0;
  for (const auto& fact : store.getCurrentFacts()) berlin += fact.content == QStringLiteral("Lives in Berlin");
  EXPECT_EQ(berlin, 1);
  store.setEmbedder({});
}
