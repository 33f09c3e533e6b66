/*
 * Drives the prompt template screen, the template picker, the variable form and the clipboard
 * sheet as a user would: a test builds the widget, finds its parts by object name, clicks or
 * types, then checks the visible labels, the texts handed to the callbacks and what was stored.
 * The template tests create a TempHome before they touch Preferences, since templates, use counts
 * and favourites persist there through TemplateManager's static calls. Changes made that way
 * behind an open widget show up after its reload(). The clipboard, style sheet and language belong
 * to the whole process, so a test that depends on them sets them itself and the styled ones put
 * them back.
 */
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "prompt_aids/template_manager.h"
#include "prompt_aids/ui/clipboard_actions_sheet.h"
#include "prompt_aids/ui/screen_templates.h"
#include "prompt_aids/ui/template_picker_sheet.h"
#include "prompt_aids/ui/template_variables_dialog.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "shell/themes/app_theme.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::TempHome;

namespace {

// Decodes as UTF-8 because some expected texts hold characters outside ASCII, such as the sparkle
// in the auto-fill badges and the ellipsis of the preview.
QString T(const char* text) { return QString::fromUtf8(text); }

// A window that keeps the snack bars shown in it.
class Host : public QWidget, public SnackBarHost {
 public:
  // Passing this to the layout installs it on the widget, which then owns it; add() relies on
  // layout() not being null.
  Host() { new QVBoxLayout(this); }
  QStringList shown;
  // Keeps the text and drops the rest, so an action attached to a snack bar does not run in these
  // tests.
  void showSnackBar(const QString& text, int, const QString&, std::function<void()>) override { shown << text; }
  template <typename W>
  W* add(W* w) {
    // Adding to the layout makes the host the parent of the widget, so callers can pass a fresh
    // new and leave the deletion to the host.
    layout()->addWidget(w);
    return w;
  }
};

// Visibility is asked relative to the window, so the texts of a sheet that was itself never shown
// still count, while labels that were hidden inside it do not.
QStringList labelTexts(const QWidget* root) {
  QApplication::processEvents();  // widgets added to a shown layout appear on the next pass
  QStringList out;
  for (auto* l : root->findChildren<QLabel*>())
    if (l->isVisibleTo(root->window())) out << l->text();
  return out;
}

// Compares whole label texts, not parts of them: "INPUT" does not match a label that reads "INPUT
// (optional)".
bool shows(const QWidget* root, const QString& text) { return labelTexts(root).contains(text); }

// Searches all levels below root and gives null when nothing has both that name and that type, so
// a bare EXPECT_TRUE on the result tests that the widget exists.
template <typename W = QWidget>
W* named(const QWidget* root, const QString& name) {
  return root->findChild<W*>(name);
}

// A form that was closed can still be a child of root, so hidden ones are passed over. Gives null
// when no form is open.
TemplateVariablesDialog* openDialog(const QWidget* root) {
  for (auto* d : root->findChildren<TemplateVariablesDialog*>())
    if (d->isVisible()) return d;
  return nullptr;
}

// The variables come from the text itself, so the two agree: custom("m1", "Zeta", "Hi") is named
// "Mine m1" and has no variables.
PromptTemplate custom(const char* id, const char* category, const char* text) {
  return PromptTemplate{
      T(id), T("Mine ") + T(id), T("desc"), T(text), T(category), TemplateManager::extractVariables(T(text)), false};
}

}  // namespace

TEST(TemplatesScreen, FiltersSectionsAndEmptyTexts) {
  TempHome home;
  auto& prefs = Preferences::instance();
  // An entry that cannot be read neither hides the rest nor stops the screen.
  const QString unreadable = T("[{\"id\":\"bad\"}]");
  prefs.setString(T("prompt_templates"), unreadable);
  TemplateManager::saveCustomTemplate(&prefs, custom("m1", "Zeta", "Hi"));
  Host host;
  auto* screen = host.add(new ScreenTemplates());
  host.resize(800, 900);
  host.show();
  // The 33 built-in templates plus m1; the unreadable entry adds nothing to the count.
  EXPECT_EQ(screen->filteredTemplates().size(), 34);
  EXPECT_TRUE(named(screen, T("templateCard_code_review")));
  EXPECT_FALSE(named(screen, T("allHeading")));  // no favourites, no recents

  // A category chip, then a search with no match, then the clear button.
  for (auto* chip : screen->findChildren<QToolButton*>(T("categoryChip")))
    if (chip->property("category") == T("Zeta")) chip->click();
  // The chip leaves m1 alone in the list, since no built-in template is filed under Zeta.
  EXPECT_EQ(screen->filteredTemplates().size(), 1);
  auto* search = named<QLineEdit>(screen, T("templateSearch"));
  search->setText(T("nothing like this"));
  EXPECT_TRUE(shows(screen, T("No templates found for \"nothing like this\"")));
  named<QToolButton>(screen, T("clearSearch"))->click();
  EXPECT_TRUE(search->text().isEmpty());

  // Deleting the last template of the selected category keeps the category selected.
  named<QToolButton>(screen, T("deleteTemplate"))->click();
  auto* confirm = named<QPushButton>(screen, T("deleteConfirm"));
  // Asserted, not just expected, because the next line would follow a null pointer.
  ASSERT_TRUE(confirm);
  confirm->click();
  QApplication::processEvents();
  EXPECT_EQ(screen->selectedCategory(), T("Zeta"));
  EXPECT_TRUE(shows(screen, T("No templates in this category")));
  EXPECT_TRUE(host.shown.contains(T("Template deleted")));
  // The stored string equals the seed again: saving and then deleting m1 both carried the entry
  // they could not read along instead of dropping it.
  EXPECT_EQ(prefs.getString(T("prompt_templates")), unreadable);

  // A favourite whose template is gone: the heading, no favourites section.
  for (auto* chip : screen->findChildren<QToolButton*>(T("categoryChip")))
    if (chip->property("category") == T("All")) chip->click();
  // m1 was deleted above, so this stores a favourite id that matches no template. The screen is
  // not told of it, hence the reload.
  TemplateManager::toggleFavorite(T("m1"));
  screen->reload();
  EXPECT_TRUE(named(screen, T("allHeading")));
  EXPECT_FALSE(named(screen, T("favoritesHeading")));
}

TEST(TemplatesScreen, UseCountsAndBrowsingUse) {
  TempHome home;
  Preferences::instance();
  TemplateManager::recordUsage(T("summarize"));
  TemplateManager::recordUsage(T("translate"));
  TemplateManager::recordUsage(T("translate"));
  // Text left on the clipboard by an earlier test could otherwise turn up in the form opened
  // below.
  QGuiApplication::clipboard()->clear();
  Host host;
  auto* screen = host.add(new ScreenTemplates());
  host.show();
  // Looks inside templateList alone, so a card of the same name in another section is not picked
  // up. Gives an empty string when the card has no use count label.
  auto useLine = [&](const char* id) {
    auto* card = named(screen->findChild<QWidget*>(T("templateList")), T("templateCard_") + T(id));
    auto* l = card ? card->findChild<QLabel*>(T("useCount")) : nullptr;
    return l ? l->text() : QString();
  };
  EXPECT_EQ(useLine("summarize"), T("Used 1 time"));
  EXPECT_EQ(useLine("translate"), T("Used 2 times"));
  // A template that was not used yet carries no count line at all, rather than one saying "Used 0
  // times".
  EXPECT_EQ(useLine("code_review"), QString());

  // Browsing: the form closes, a message confirms, the use counts.
  screen->openFillDialog(TemplateManager::builtInTemplates()[10]);  // summarize
  auto* dialog = openDialog(screen);
  ASSERT_TRUE(dialog);
  named<QPushButton>(dialog, T("useTemplate"))->click();
  QApplication::processEvents();
  EXPECT_TRUE(host.shown.contains(T("Template filled and ready to use")));
  // One use recorded at the start plus the one from the form. The same use moves summarize ahead
  // of translate, which had been the latest, in the recent list.
  EXPECT_EQ(TemplateManager::getUseCount(T("summarize")), 2);
  EXPECT_EQ(TemplateManager::getRecentIds().first(), T("summarize"));
}

TEST(TemplatesScreen, FillDialogFromClipboardAndFromAttachment) {
  TempHome home;
  Preferences::instance();
  const auto& all = TemplateManager::builtInTemplates();
  QGuiApplication::clipboard()->setText(T("int main() {}"));
  QStringList chosen;
  bool closed = false;
  Host host;
  // With a callback the screen works as a chooser: the filled text goes to the callback and
  // closeScreen is called, where the browsing screen showed a message instead.
  auto* screen = host.add(new ScreenTemplates([&](const QString& t) { chosen << t; }));
  screen->closeScreen = [&]() { closed = true; };
  host.show();

  screen->openFillDialog(all[0]);  // code_review: {input}
  auto* dialog = openDialog(screen);
  ASSERT_TRUE(dialog);
  auto* input = named<QPlainTextEdit>(dialog, T("field_input"));
  EXPECT_EQ(input->toPlainText(), T("int main() {}"));
  // The form opened from the screen labels a variable in capitals; the picker's form writes
  // "Language" for language.
  EXPECT_TRUE(shows(dialog, T("INPUT")));
  EXPECT_TRUE(shows(dialog, T("✨ from clipboard")));
  EXPECT_TRUE(shows(dialog, T("✨ 1 auto-filled")));
  // Once the user edits a prefilled value it no longer counts as coming from the clipboard, so the
  // field's mark goes and so does the total.
  input->setPlainText(T("edited"));
  EXPECT_FALSE(shows(dialog, T("✨ from clipboard")));
  // The badge widget stays in the tree and is merely hidden, so its visibility is tested, not its
  // existence.
  EXPECT_FALSE(named(dialog, T("autoFilledBadge"))->isVisibleTo(dialog));
  input->clear();  // an empty field removes its placeholder
  named<QPushButton>(dialog, T("useTemplate"))->click();
  ASSERT_EQ(chosen.size(), 1);
  // With {input} replaced by nothing, the prompt stops right after the line break that follows its
  // last label.
  EXPECT_TRUE(chosen[0].endsWith(T("Code:\n")));
  EXPECT_TRUE(closed);

  // From the attachment menu: the document's content goes into the text variable.
  auto* withDoc = host.add(new ScreenTemplates([](const QString&) {}, TemplateAttachment{T("notes.md"), T("Body")}));
  withDoc->openFillDialog(all[27]);  // grammar_check: {text}
  dialog = openDialog(withDoc);
  ASSERT_TRUE(dialog);
  // The clipboard still holds "int main() {}" from above, so this also shows that the attachment
  // wins over it.
  EXPECT_EQ(named<QPlainTextEdit>(dialog, T("field_text"))->toPlainText(), T("Body"));
  EXPECT_TRUE(shows(dialog, T("✨ from attachment")));
  EXPECT_TRUE(shows(dialog, T("Content pre-filled below")));
  dialog->reject();
}

TEST(TemplatesScreen, CreateValidatesAndFilesUnderCustom) {
  TempHome home;
  Preferences::instance();
  Host host;
  auto* screen = host.add(new ScreenTemplates());
  host.show();
  screen->openCreateDialog();
  auto* dialog = named<QDialog>(screen, T("createTemplateDialog"));
  ASSERT_TRUE(dialog);
  named<QLineEdit>(dialog, T("createName"))->setText(T("   "));  // blanks count as a name
  named<QPushButton>(dialog, T("createConfirm"))->click();
  EXPECT_TRUE(dialog->isVisible());  // no template text
  // Nothing custom exists in the fresh home, so 33 is the number of built-in templates. The
  // refused click must not have added one.
  EXPECT_EQ(screen->templates().size(), 33);
  named<QPlainTextEdit>(dialog, T("createText"))->setPlainText(T("Ask {who} about {what}"));
  named<QPushButton>(dialog, T("createConfirm"))->click();
  QApplication::processEvents();
  ASSERT_EQ(screen->templates().size(), 34);
  // Custom templates follow the built-in ones, so the new one is last.
  const auto& made = screen->templates().last();
  EXPECT_EQ(made.category, T("Custom"));
  // Variables are listed in the order in which they stand in the text.
  EXPECT_EQ(made.variables, QStringList({T("who"), T("what")}));
  EXPECT_FALSE(made.isBuiltIn);
  EXPECT_TRUE(host.shown.contains(T("Template created successfully")));
  QStringList chips;
  for (auto* chip : screen->findChildren<QToolButton*>(T("categoryChip")))
    chips << chip->property("category").toString();
  EXPECT_EQ(chips.indexOf(T("Custom")), chips.indexOf(T("Creativity")) + 1);
}

TEST(TemplatesScreen, IsTheSettingsSection) {
  TempHome home;
  Preferences::instance();
  const auto sections = desktopSettingsSections();
  // The section is found by its position, so a section inserted before index 11 breaks this test.
  // The builder returns a widget without a parent here, and the unique_ptr deletes it.
  std::unique_ptr<QWidget> page(sections[11].builder());
  EXPECT_TRUE(qobject_cast<ScreenTemplates*>(page.get()));
}

TEST(TemplatePicker, EmptyStatesTabsAndOther) {
  TempHome home;
  auto& prefs = Preferences::instance();
  {
    // Without preferences in the inputs the sheet has nothing to list: it shows the message and
    // builds no tabs.
    TemplatesBottomSheet none(TemplatePickerInputs{});
    EXPECT_TRUE(shows(&none, T("No templates available")));
    EXPECT_FALSE(none.findChild<QTabWidget*>());
  }
  // The empty category is deliberate: it is what brings up the "Other" heading checked at the end.
  TemplateManager::saveCustomTemplate(&prefs, custom("x", "", "Plain text"));
  TemplatePickerInputs in;
  in.prefs = &prefs;
  TemplatesBottomSheet sheet(in);
  EXPECT_TRUE(named(sheet.findChild<QWidget*>(T("quickTemplatesTab")), T("quickChip_code_review")));  // defaults
  // Only a template that no longer exists was ever used: no favourites, recents or suggestions.
  TemplateManager::recordUsage(T("gone"));
  // The sheet is already built and does not notice the new usage by itself. Any recorded use is
  // enough to end the defaults, even one whose template is missing, so the quick tab turns empty.
  sheet.reload();
  QApplication::processEvents();
  auto* quick = sheet.findChild<QWidget*>(T("quickTemplatesTab"));
  EXPECT_TRUE(shows(quick, T("No templates yet")));
  EXPECT_TRUE(shows(quick, T("Tap \"View All\" to browse templates")));
  auto* prompt = sheet.findChild<QWidget*>(T("promptTemplatesTab"));
  // The 33 built-in templates plus x, one row each. The pattern matches the start of the object
  // name, whatever id follows.
  EXPECT_EQ(prompt->findChildren<QPushButton*>(QRegularExpression(T("^templateRow_"))).size(), 34);
  QStringList headings;
  for (auto* l : prompt->findChildren<QLabel*>(T("categoryHeading"))) headings << l->text();
  EXPECT_EQ(headings.last(), T("Other"));
}

TEST(TemplatePicker, OneTapAgainstTheForm) {
  TempHome home;
  auto& prefs = Preferences::instance();
  TemplateManager::saveCustomTemplate(&prefs, custom("plain", "C", "No variables here"));
  QGuiApplication::clipboard()->setText(T("const x = 1;"));
  QStringList chosen;
  TemplatePickerInputs in;
  in.prefs = &prefs;
  in.onTemplateChosen = [&](const QString& t) { chosen << t; };
  TemplatesBottomSheet sheet(in);
  sheet.show();
  auto* prompt = sheet.findChild<QWidget*>(T("promptTemplatesTab"));

  named<QPushButton>(prompt, T("templateRow_plain"))->click();  // no variables: one tap
  ASSERT_EQ(chosen, QStringList{T("No variables here")});
  named<QPushButton>(prompt, T("templateRow_document_summary"))->click();  // optional only
  ASSERT_EQ(chosen.size(), 2);
  // A template whose variables are all optional is sent in one tap with its placeholder left in
  // the text. In the form, by contrast, a field left empty removes its placeholder.
  EXPECT_TRUE(chosen[1].endsWith(T("Additional focus: {focus}")));

  // explain_code from the list: no clipboard, so a form with no badge.
  named<QPushButton>(prompt, T("templateRow_explain_code"))->click();
  auto* dialog = openDialog(&sheet);
  ASSERT_TRUE(dialog);
  // The clipboard does hold code at this point, so the hidden badge shows that a row of the list
  // leaves it unused.
  EXPECT_FALSE(named(dialog, T("autoFilledBadge"))->isVisibleTo(dialog));
  EXPECT_TRUE(shows(dialog, T("Language")));
  dialog->reject();
  QApplication::processEvents();

  // The same template as a quick chip draws on the clipboard: code is filled, the form
  // counts one field.
  TemplateManager::recordUsage(T("explain_code"));
  sheet.reload();
  auto* chip = named<QToolButton>(sheet.findChild<QWidget*>(T("quickTemplatesTab")), T("quickChip_explain_code"));
  ASSERT_TRUE(chip);
  // The chip reads 2 although the clipboard already has text for code; the form it opens then
  // reports 1 field as filled.
  EXPECT_EQ(chip->property("unfilled").toInt(), 2);
  chip->click();
  dialog = openDialog(&sheet);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->autoFilledCount(), 1);
  EXPECT_EQ(named<QPlainTextEdit>(dialog, T("field_code"))->toPlainText(), T("const x = 1;"));
  named<QPlainTextEdit>(dialog, T("field_language"))->setPlainText(T("JS"));
  named<QPushButton>(dialog, T("useTemplate"))->click();
  ASSERT_EQ(chosen.size(), 3);
  EXPECT_TRUE(chosen[2].startsWith(T("Explain this JS code")));
  // Using the form stores what was typed under the variable's name, so the value can be offered
  // for language again.
  EXPECT_EQ(TemplateAutoFillManager::rememberedValues().value(T("language")), T("JS"));
}

TEST(ClipboardActions, PromptsPreviewAndEdits) {
  // Longer than the preview's 300 characters, so the preview reads 300 letters and an ellipsis
  // while the first case still sends all 400.
  const QString long400 = QString(400, u'a');
  struct Case {
    const char* button;
    // No value leaves the field as the sheet opened it, which is not the same as replacing it with
    // an empty text.
    std::optional<QString> replaceWith;
    QString expected;
  };
  // The text is trimmed before use: "  edited  " goes out as "edited" behind its instruction, and
  // three blanks count as empty, so nothing is sent. The send button adds no instruction.
  const Case cases[] = {
      {"clipAction_explain", std::nullopt, T("Explain this clearly:\n\n") + long400},
      {"clipAction_summarize", T("  edited  "), T("Summarize this in 3 sentences:\n\nedited")},
      {"clipboardSend", T("My own question?"), T("My own question?")},
      {"clipAction_polish", T("   "), QString()},
      {"clipboardSend", T(""), QString()},
  };
  for (const auto& c : cases) {
    QStringList sent;
    // Each case needs a new sheet, because a sheet that has sent its prompt ignores further taps.
    ClipboardActionsSheet sheet(long400, [&](const QString& p) { sent << p; });
    EXPECT_EQ(named<QLabel>(&sheet, T("clipboardPreview"))->text(), QString(300, u'a') + T("…"));
    if (c.replaceWith) named<QPlainTextEdit>(&sheet, T("clipboardField"))->setPlainText(*c.replaceWith);
    auto* b = named<QToolButton>(&sheet, T(c.button));
    b->click();
    b->click();  // a second tap sends nothing more
    EXPECT_EQ(sent, c.expected.isEmpty() ? QStringList() : QStringList{c.expected}) << c.button;
  }
  // An action id that is not known gives back the text without an instruction.
  EXPECT_EQ(clipboardActionPrompt(T("unknown"), T("x")), T("x"));
}

TEST(ClipboardActions, EntryTrimsTheClipboardOrSaysItIsEmpty) {
  Host host;
  host.resize(600, 600);
  host.show();
  QGuiApplication::clipboard()->setText(T("\n\n   "));
  QStringList sent;
  // With blanks alone on the clipboard no sheet opens, so the task has no tap to wait for and must
  // finish by itself.
  EXPECT_TRUE(corvelle::test::runTask(showClipboardActions(&host, [&](const QString& p) { sent << p; })));
  EXPECT_EQ(host.shown, QStringList{T("Clipboard is empty")});

  QGuiApplication::clipboard()->setText(T("\n  copied text \n\n"));
  // The task is held, not awaited, because it ends after the sheet has been answered. The test
  // finds the sheet first, taps it, and runs the task to its end below.
  auto task = showClipboardActions(&host, [&](const QString& p) { sent << p; });
  ClipboardActionsSheet* sheet = nullptr;
  ASSERT_TRUE(corvelle::test::waitUntil([&]() {
    sheet = host.findChild<ClipboardActionsSheet*>();
    return sheet != nullptr;
  }));
  EXPECT_EQ(named<QPlainTextEdit>(sheet, T("clipboardField"))->toPlainText(), T("copied text"));
  named<QToolButton>(sheet, T("clipAction_translate"))->click();
  EXPECT_TRUE(corvelle::test::runTask(std::move(task)));
  // One entry in all, so the first call with the blank clipboard sent nothing.
  EXPECT_EQ(sent, QStringList{T("Translate this to English:\n\ncopied text")});
}

// Under the app's style, a one-line field of either form shows its whole line: the text's
// height, its document margins and no scroll bar over it.
TEST(TemplatesScreen, OneLineFieldsShowTheirWholeLine) {
  TempHome home;
  Preferences::instance();
  AppTheme::apply();
  PromptTemplate tpl;
  tpl.id = T("range");
  tpl.name = T("Range");
  tpl.templateText = T("Give me {count} ideas about {topic}");
  tpl.variables = TemplateManager::extractVariables(tpl.templateText);
  for (const bool screenStyle : {true, false}) {
    TemplateVariablesDialog::Options options;
    options.screenStyle = screenStyle;
    TemplateVariablesDialog dialog(tpl, {{T("count"), T("3-5")}}, options);
    dialog.resize(520, 480);
    dialog.show();
    // Heights are measured after the window is really on screen, when the layout and the style
    // have been applied.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* field = dialog.findChild<QPlainTextEdit*>(T("field_count"));
    ASSERT_TRUE(field);
    // For example, a line spacing of 17 and a document margin of 4 need 17 + 2 * 4 = 25 pixels.
    const int needed = field->fontMetrics().lineSpacing() + int(2 * field->document()->documentMargin());
    EXPECT_GE(field->viewport()->height(), needed) << screenStyle;
    EXPECT_FALSE(field->horizontalScrollBar()->isVisible());
  }
  // The style applies to the whole application and would otherwise stay on for the tests that
  // follow.
  qApp->setStyleSheet(QString());
  AppTheme::resetForTesting();
}

// Under Xvfb with CORVELLE_SCREENSHOT_DIR set: both variable forms, light, dark and Arabic.
TEST(TemplatesScreen, VariableFormScreenshotsInEachLook) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no CORVELLE_SCREENSHOT_DIR";
  TempHome home;
  auto& prefs = Preferences::instance();
  PromptTemplate tpl;
  tpl.id = T("range");
  // The tags make it visible in the picture whether the title is drawn as plain text or as markup.
  tpl.name = T("Range <b>ideas</b>");
  tpl.templateText = T("Give me {count} ideas about {topic} for {text}");
  tpl.variables = TemplateManager::extractVariables(tpl.templateText);
  struct Look {
    const char* name;
    const char* brightness;
    const char* language;
  } looks[] = {{"light", "light", "en"}, {"dark", "dark", "en"}, {"arabic", "light", "ar"}};
  for (const Look& look : looks) {
    // Stored before apply(), which takes no argument and so has to find the brightness in the
    // preferences.
    prefs.setString(T("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.language)));
    for (const bool screenStyle : {true, false}) {
      TemplateVariablesDialog::Options options;
      options.screenStyle = screenStyle;
      // {text} gets no value, so a picture shows filled fields next to an empty one.
      TemplateVariablesDialog dialog(tpl, {{T("count"), T("3-5")}, {T("topic"), T("gardens")}}, options);
      dialog.resize(520, 560);
      dialog.show();
      // Gives the event loop time to lay out and paint the form before it is grabbed.
      QTest::qWait(50);
      // Three looks in two styles give six pictures, for example
      // template_variables_dark_picker.png.
      dialog.grab().save(dir + T("/template_variables_%1_%2.png")
                                   .arg(QString::fromLatin1(look.name), screenStyle ? T("screen") : T("picker")));
    }
  }
  Localization::instance().apply(QLocale(T("en")));
  qApp->setStyleSheet(QString());
  AppTheme::resetForTesting();
}
