// The app's field style on the real screens that hold one-line fields: the sidebar's search,
// the rename and branch-name prompt, the templates screen's search, the new template's fields,
// a template's variable form and the clipboard sheet, at 100 % and 130 % of the font size.

#include "chat_session/session_state.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/ui/text_prompt_sheet.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "prompt_aids/template_manager.h"
#include "prompt_aids/ui/clipboard_actions_sheet.h"
#include "prompt_aids/ui/screen_templates.h"
#include "prompt_aids/ui/template_variables_dialog.h"
#include "shell/sidebar/sidebar_view.h"
#include "shell/themes/app_theme.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;

namespace {

// Where the style draws a line edit's text.
QRect lineEditTextRect(QLineEdit* edit) {
  // Fills the style option by hand because QLineEdit::initStyleOption is protected and can't be
  // called from here. The fields set here have to match what a line edit gives its style when it
  // paints, or the measured rectangle would differ from the drawn one.
  QStyleOptionFrame option;
  option.initFrom(edit);
  option.rect = edit->rect();
  option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken;
  // The edit itself is passed along so that style sheet rules that match this widget count in the
  // rectangle.
  return edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
}

// Writes nothing unless CORVELLE_SCREENSHOT_DIR is set. The folder must already exist, since
// saving a pixmap does not create it, and the result of the save does not affect the test.
void keepShot(QWidget* window, const QString& name) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QTest::qWait(200);
  window->grab().save(dir + QLatin1Char('/') + name);
}

// Every shown line edit in `window` has room for a whole line of its font; each named text
// editor shows its number of lines.
void expectWholeLines(QWidget* window, const QList<std::pair<QString, int>>& editors) {
  // Handling one layout or polish event can post another, so a single pass could measure sizes
  // that are not final yet.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  int lineEdits = 0;
  for (auto* edit : window->findChildren<QLineEdit*>()) {
    // Asks whether the edit would show if the window did, so fields on hidden pages, which may
    // never have been laid out, are left out.
    if (!edit->isVisibleTo(window)) continue;
    SCOPED_TRACE(edit->objectName().toStdString());
    ++lineEdits;
    EXPECT_GE(lineEditTextRect(edit).height(), edit->fontMetrics().height());
    // The focus changes the border's colour, never the field's size.
    EXPECT_GE(edit->height(), edit->sizeHint().height()) << edit->hasFocus();
  }
  for (const auto& [name, lines] : editors) {
    SCOPED_TRACE(name.toStdString());
    auto* edit = window->findChild<QPlainTextEdit*>(name);
    // A fatal failure here returns from this helper only; the calling test goes on with its next
    // step.
    ASSERT_NE(edit, nullptr);
    // The document margin counts twice, above and below the text: 2 lines with a spacing of 20 and
    // a margin of 4 need a viewport of at least 48.
    EXPECT_GE(edit->viewport()->height(),
              lines * edit->fontMetrics().lineSpacing() + 2 * int(edit->document()->documentMargin()));
  }
  // Without this, a screen where no field was found would pass, because both loops would have
  // nothing to check.
  EXPECT_GT(lineEdits + int(editors.size()), 0);
}

}  // namespace

TEST(OneLineFields, TheRealScreensShowWholeLinesAtEveryFontScale) {
  corvelle::test::TempHome home;
  resetChatStoresForTesting();
  resetSessionForTesting();
  session().sharedPrefs = &Preferences::instance();
  PromptTemplate tpl;
  tpl.id = QStringLiteral("range");
  tpl.name = QStringLiteral("Range");
  tpl.templateText = QStringLiteral("Give me {count} ideas about {topic}");
  // The names come from the placeholders, so {count} and {topic} give the fields field_count and
  // field_topic that are looked up further down.
  tpl.variables = TemplateManager::extractVariables(tpl.templateText);
  for (const double scale : {1.0, 1.3}) {
    SCOPED_TRACE(scale);
    // The limit lies between the two scales, so no exact comparison of doubles is needed: 1.0
    // gives _100.png and 1.3 gives _130.png.
    const QString suffix = scale > 1.2 ? QStringLiteral("_130.png") : QStringLiteral("_100.png");
    // The scale is stored before the theme is reset and applied, and the widgets are built after
    // that inside the loop, so none carries over from the previous scale.
    Preferences::instance().setDouble(QStringLiteral("fontScale"), scale);
    AppTheme::resetForTesting();
    AppTheme::apply();

    SidebarView sidebar;
    sidebar.resize(280, 700);
    sidebar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sidebar));
    // The accented capital and the descenders fill the line's height, so a cut would show in a
    // kept image. The checks themselves measure geometry, not glyphs.
    sidebar.searchField()->setText(QStringLiteral("Ágy search"));
    expectWholeLines(&sidebar, {});
    keepShot(&sidebar, QStringLiteral("fields_sidebar") + suffix);

    // Rename and branch name share the name prompt.
    TextPromptSheet rename(QStringLiteral("Rename"), QStringLiteral("Branch 2 Ágy"), false, 1, std::nullopt);
    rename.resize(420, rename.sizeHint().height());
    rename.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&rename));
    auto* promptField = rename.findChild<QPlainTextEdit*>();
    ASSERT_NE(promptField, nullptr);
    expectWholeLines(&rename, {{promptField->objectName(), 1}});
    keepShot(&rename, QStringLiteral("fields_rename") + suffix);

    ScreenTemplates templates;
    templates.resize(900, 700);
    templates.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&templates));
    expectWholeLines(&templates, {});
    // The dialog is looked up right after this call, so the call has to return while the dialog is
    // open instead of blocking until it closes.
    templates.openCreateDialog();
    auto* create = templates.findChild<QDialog*>(QStringLiteral("createTemplateDialog"));
    ASSERT_NE(create, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(create));
    expectWholeLines(create, {{QStringLiteral("createDescription"), 2}, {QStringLiteral("createText"), 8}});
    keepShot(create, QStringLiteral("fields_new_template") + suffix);
    create->close();

    TemplateVariablesDialog::Options options;
    options.screenStyle = true;
    // Only count is given a value, so the form is measured with one filled and one empty field.
    TemplateVariablesDialog variables(tpl, {{QStringLiteral("count"), QStringLiteral("3-5")}}, options);
    variables.resize(520, 480);
    variables.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&variables));
    expectWholeLines(&variables, {{QStringLiteral("field_count"), 1}, {QStringLiteral("field_topic"), 1}});
    keepShot(&variables, QStringLiteral("fields_template_variables") + suffix);

    ClipboardActionsSheet clipboard(QStringLiteral("Some copied text"), [](const QString&) {});
    clipboard.resize(520, clipboard.sizeHint().height());
    clipboard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&clipboard));
    expectWholeLines(&clipboard, {{QStringLiteral("clipboardField"), 3}});
  }
  // The preferences object is shared by the whole process, so a scale left at 1.3 would change the
  // sizes in tests that run later.
  Preferences::instance().setDouble(QStringLiteral("fontScale"), 1.0);
  AppTheme::resetForTesting();
  resetSessionForTesting();
  resetChatStoresForTesting();
}
