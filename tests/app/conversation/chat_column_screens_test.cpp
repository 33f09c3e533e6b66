// Screens of the chat column for a person to look at: run with
// --gtest_also_run_disabled_tests and CORVELLE_SCREENSHOT_DIR set; the PNGs land there.

#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "conversation/attachment_context.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/main_app.h"
#include "shell/themes/app_theme.h"

#include <QApplication>
#include <QDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;

namespace {

void fillChat(int n) {
  static const QStringList texts{
      QStringLiteral("How do I keep my sourdough starter alive while I travel for two weeks?"),
      QStringLiteral("Feed it, let it rise for an hour, then put it in the fridge. A strong starter survives two weeks "
                     "cold; when you are back, discard half and feed it twice a day until it doubles again."),
      QStringLiteral("Thanks!"),
      QStringLiteral("You're welcome. Keep the jar loosely covered so gas can escape."),
  };
  auto& list = messages();
  list.clear();
  for (int i = n - 1; i >= 0; --i) {
    ChatMessage m;
    m.id = QStringLiteral("s%1").arg(i);
    m.authorId = i % 2 ? assistant().id : user().id;
    m.createdAt = QDateTime::currentDateTime().addSecs(-(n - i) * 400);
    m.text = texts.at(i % texts.size());
    list << m;
  }
}

void shoot(QWidget& window, const QString& name) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  if (!dir.isEmpty()) window.grab().save(QDir(dir).filePath(name));
}

}  // namespace

TEST(ChatColumnScreens, DISABLED_LightDarkArabic) {
  corvelle::test::TempHome home;
  resetSessionForTesting();
  Preferences::setPrefix(QStringLiteral("ollama."));
  session().sharedPrefs = &Preferences::instance();
  AppTheme::resetForTesting();
  AppTheme::apply();
  auto& s = session();
  s.currentModelName = QStringLiteral("qwen2.5:7b");
  fillChat(300);
  auto pending = std::make_shared<AttachmentContextManager>();
  pending->add(ChatAttachment(QStringLiteral("a1"), AttachmentType::Document, QStringLiteral("starter-notes.md"),
                              QStringLiteral("x")));
  pending->add(ChatAttachment(QStringLiteral("a2"), AttachmentType::WebUrl,
                              QStringLiteral("Bread baking basics - a long page title"), QStringLiteral("y"),
                              QStringLiteral("https://example.com/bread")));
  s.attachmentContext = pending;

  QWidget window;
  window.resize(1280, 800);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* screen = new MainApp();
  layout->addWidget(screen);
  window.show();
  corvelle::test::waitUntil([screen]() { return screen->frameMode() == FrameMode::Shell; }, 3000);

  // A reply streaming in.
  ChatMessage reply;
  reply.id = QStringLiteral("streaming");
  reply.authorId = assistant().id;
  reply.createdAt = QDateTime::currentDateTime();
  reply.text = QStringLiteral("Here is a plan for the trip: first, feed the starter");
  messages().prepend(reply);
  s.replyIdle = false;
  screen->refresh();
  shoot(window, QStringLiteral("column_light.png"));

  Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("dark"));
  AppTheme::apply();
  screen->refresh();
  shoot(window, QStringLiteral("column_dark.png"));

  Localization::instance().apply(QLocale(QStringLiteral("ar")));
  QEvent change(QEvent::LanguageChange);
  QApplication::sendEvent(screen, &change);
  s.replyIdle = true;
  messages().clear();
  s.attachmentContext.reset();
  s.currentModelName = QStringLiteral("qwen2.5:7b");
  screen->refresh();
  shoot(window, QStringLiteral("column_arabic_empty.png"));
  fillChat(40);
  screen->refresh();
  shoot(window, QStringLiteral("column_arabic.png"));
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  resetSessionForTesting();
}
