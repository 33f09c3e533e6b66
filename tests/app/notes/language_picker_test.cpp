// The translation-language picker under the offscreen platform: search, the recent badge, and
// a click that stores the choice.

#include "notes/ui/language_picker.h"
#include "common/await_result.h"
#include "platform/preferences.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

// Reads the codes from the list items in display order, so the tests can check both which
// languages match and how they are sorted.
QStringList shownCodes(const LanguagePicker& picker) {
  auto* list = picker.findChild<QListWidget*>("languageList");
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->data(Qt::UserRole + 1).toString();
  return out;
}

}  // namespace

TEST(LanguagePicker, SearchBadgeAndChoice) {
  corvelle::test::TempHome home;
  corvelle::platform::Preferences::instance();
  TranslationManager::setLastTargetLanguage("de");

  LanguagePicker picker(TranslationManager::getLastTargetLanguage());
  EXPECT_EQ(shownCodes(picker).size(), 22);
  const auto badges = picker.findChildren<QLabel*>("recentBadge");
  ASSERT_EQ(badges.size(), 1);
  // The badge sits directly inside its row, so its parent tells which language is marked.
  EXPECT_EQ(badges[0]->parentWidget()->objectName(), "languageRow_de");

  auto* search = picker.findChild<QLineEdit*>("languageSearch");
  search->setText("ES");
  // The search ignores case and looks beyond the code: "es" also occurs in Portuguese, Chinese,
  // Japanese, Vietnamese and Indonesian.
  EXPECT_EQ(shownCodes(picker), QStringList({"es", "pt", "zh", "ja", "vi", "id"}));
  search->setText("deu");
  // Neither the code "de" nor the name German contains "deu", so the match must come from another
  // name of the language.
  EXPECT_EQ(shownCodes(picker), QStringList({"de"}));

  search->setText("ind");
  auto* list = picker.findChild<QListWidget*>("languageList");
  // Hindi contains "ind" as well, so Indonesian is the second item. The signal is emitted directly
  // because the dialog is never shown.
  Q_EMIT list->itemClicked(list->item(1));
  EXPECT_EQ(picker.result(), QDialog::Accepted);
  ASSERT_TRUE(picker.chosen());
  EXPECT_EQ(picker.chosen()->englishName, "Indonesian");
  EXPECT_EQ(TranslationManager::getLastTargetLanguage(), "id");
}

TEST(LanguagePicker, DismissingGivesNothing) {
  corvelle::test::TempHome home;
  corvelle::platform::Preferences::instance();
  QWidget context;
  // The timer fires only once resultOf runs the event loop. It must be set before that call, which
  // would otherwise wait for a dialog nobody closes.
  QTimer::singleShot(0, [&context] {
    if (auto* picker = context.findChild<LanguagePicker*>()) picker->reject();
  });
  EXPECT_FALSE(corvelle::test::resultOf(showLanguageSelector(&context)));
  // A dismissed picker stores nothing, so the language is still the default.
  EXPECT_EQ(TranslationManager::getLastTargetLanguage(), "en");
}
