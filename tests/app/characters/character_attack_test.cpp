// Characters tried from outside: a card at the list bound in the greeting chooser, the
// question before an unreadable file goes, and a card the app itself saves coming back in.

#include "characters/character_import.h"
#include "characters/character_manager.h"
#include "characters/ui/rp_identity_sheet.h"
#include "characters/ui/screen_characters.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace corvelle::app;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace {

struct AttackHome {
  TempHome home;
  AttackHome() {
    CharacterManager::resetForTesting();
    CharacterManager::initialize();
    CharacterChatLauncher::setChatListWriter([](const QString&) { return true; });
    markIdentityPromptShown();
  }
  ~AttackHome() {
    for (auto* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
    CharacterManager::resetForTesting();
  }
};

QDialog* shownDialog(const char* name) {
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->objectName() == QLatin1String(name) && d->isVisible()) return d;
  return nullptr;
}

}  // namespace

// A card may carry as many greetings as the list bound allows; the chooser must still fit
// the screen (or scroll), so every greeting and the way out can be reached.
TEST(CharacterAttack, AGreetingChooserOfEveryGreetingFitsTheScreen) {
  AttackHome home;
  CharacterCard card;
  card.id = QStringLiteral("many");
  card.name = QStringLiteral("Many");
  card.firstMes = QStringLiteral("Hello");
  for (int i = 0; i < kCharacterListMax; ++i) card.alternateGreetings << QStringLiteral("Greeting %1").arg(i);
  CharacterManager::save(card);
  ScreenCharacters screen;
  auto task = screen.start(card);
  ASSERT_TRUE(waitUntil([] { return shownDialog("characterGreetingChooser") != nullptr; }));
  QDialog* chooser = shownDialog("characterGreetingChooser");
  const QRect room = chooser->screen()->availableGeometry();
  EXPECT_TRUE(chooser->height() <= room.height() || chooser->findChild<QScrollArea*>())
      << chooser->height() << " px tall on a screen of " << room.height();
  if (const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR"); !dir.isEmpty()) {
    QTest::qWait(50);
    chooser->grab().save(dir + QStringLiteral("/characters_greetings_many.png"));
  }
  chooser->reject();
}

// Enter on the question before an unreadable file is deleted keeps the file: Deny is the default.
TEST(CharacterAttack, EnterOnTheDeleteQuestionKeepsTheFile) {
  AttackHome home;
  const QString odd = CharacterManager::charactersDir() + QStringLiteral("/odd.json");
  {
    QFile file(odd);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"app\":");
  }
  CharacterManager::initialize();
  ScreenCharacters screen;
  screen.show();
  auto* row = screen.findChild<QWidget*>(QStringLiteral("characterUnreadable"));
  ASSERT_TRUE(row);
  row->findChild<QPushButton*>(QStringLiteral("characterUnreadableDelete"))->click();
  QMessageBox* ask = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    ask = screen.findChild<QMessageBox*>(QStringLiteral("characterUnreadableAsk"));
    return ask && ask->isVisible();
  }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ask));
  QTest::keyClick(ask, Qt::Key_Return);
  QTest::qWait(50);
  QCoreApplication::processEvents();
  EXPECT_TRUE(QFile::exists(odd));
}

// What the editor saves must import again after an export: the same text bounds on both sides.
TEST(CharacterAttack, ASavedCardImportsAgain) {
  AttackHome home;
  CharacterCard card;
  card.id = QStringLiteral("long");
  card.name = QString(kCharacterNameMax + 50, u'N');
  card.description = QString(kCharacterTextMax + 10, u'd');
  try {
    CharacterManager::save(card);
  } catch (const CharacterStoreError&) {
    SUCCEED() << "refused at save";
    return;
  }
  const QByteArray exported = CharacterImport::exportToJsonString(card).toUtf8();
  EXPECT_NO_THROW(CharacterImport::importFile(QStringLiteral("long.json"), exported));
}

// The screen closes while its import still parses a card of megabytes: nothing resumes into
// the closed screen, and no half-imported card or avatar is left.
TEST(CharacterAttack, ClosingTheScreenDuringAnImport) {
  AttackHome home;
  corvelle::platform::Preferences::instance().setBool(QString::fromLatin1(CharacterImport::kDisclaimerKey), true);
  nlohmann::ordered_json book = nlohmann::ordered_json::array();
  for (int i = 0; i < 150; ++i) book.push_back({{"keys", {"k"}}, {"content", std::string(90'000, 'x')}});
  const nlohmann::ordered_json big = {{"spec", "chara_card_v2"},
                                      {"data", {{"name", "Big"}, {"character_book", {{"entries", book}}}}}};
  const QString path = home.home.file(QStringLiteral("big.json"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(big.dump()));
  }
  auto& dialogs = CharacterFileDialogs::instance();
  const auto saved = dialogs;
  dialogs.pickImportFile = [&](QWidget*) { return path; };
  auto screen = std::make_unique<ScreenCharacters>();
  bool done = false;
  auto run = [&](ScreenCharacters* s) -> QCoro::Task<> {
    co_await s->importCard();
    done = true;
  };
  auto task = run(screen.get());
  screen.reset();
  ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
  EXPECT_TRUE(CharacterManager::customs().isEmpty());
  EXPECT_TRUE(QDir(CharacterManager::charactersDir()).entryList({QStringLiteral("*.json")}, QDir::Files).isEmpty());
  dialogs = saved;
}
