// Each screen that follows a store, closed with Esc while its store signals: before the close,
// during it (from inside the destruction of the screen's own parts) and after it. A screen that
// rebuilt itself from a signal while it is destroyed reads freed memory; run under valgrind or
// a sanitizer build to see it (without one a fault may still crash here).

#include "characters/ui/screen_characters.h"
#include "common/temp_home.h"
#include "knowledge/rag_manager.h"
#include "knowledge/ui/screen_knowledge_base_documents.h"
#include "knowledge/ui/screen_knowledge_bases.h"
#include "memory/ui/screen_memory_settings.h"
#include "notes/ui/screen_notes.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "prompt_aids/ui/screen_templates.h"
#include "widgets/desktop_surfaces.h"
#include "wiki/ui/screen_wiki.h"

#include <QApplication>
#include <QDialog>
#include <QMetaMethod>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace corvelle::app;

namespace {

QDialog* openScreenDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("desktopScreenDialog") && w->isVisible()) return static_cast<QDialog*>(w);
  return nullptr;
}

// The objects under `root` that announce a change of what they hold (a screen's model, a store).
std::vector<QPointer<QObject>> signallers(QObject* root) {
  std::vector<QPointer<QObject>> out;
  for (QObject* o : root->findChildren<QObject*>()) {
    const QMetaObject* meta = o->metaObject();
    const int index = meta->indexOfSignal("changed()");
    if (index >= 0 && meta->method(index).enclosingMetaObject() != &QObject::staticMetaObject) out.emplace_back(o);
  }
  return out;
}

void signalAll(const std::vector<QPointer<QObject>>& from) {
  for (const auto& o : from)
    if (o) QMetaObject::invokeMethod(o, "changed", Qt::DirectConnection);
}

struct Case {
  const char* name;
  std::function<QWidget*()> build;
  // Starts what the screen does with its store (a page on top, a dialog), if anything.
  std::function<void(QWidget*)> start;
};

}  // namespace

TEST(ClosingScreens, NoScreenRebuildsItselfFromASignalWhileItIsDestroyed) {
  corvelle::test::TempHome home;
  const auto base = RAGManager::createKnowledgeBase(QStringLiteral("Docs"), QString(), QStringLiteral("📚"),
                                                    QStringLiteral("#4A90E2"));
  const std::vector<Case> cases = {
      {"knowledge bases", [] { return new ScreenKnowledgeBases(); },
       [base](QWidget* screen) {
         corvelle::platform::detach(static_cast<ScreenKnowledgeBases*>(screen)->viewKnowledgeBase(base), "test");
       }},
      {"knowledge documents", [base] { return new ScreenKnowledgeBaseDocuments(base); }, {}},
      {"memory", [] { return new ScreenMemorySettings(); }, {}},
      {"characters", [] { return new ScreenCharacters(); }, {}},
      {"notes", [] { return new ScreenNotes(); }, {}},
      {"wiki", [] { return new ScreenWiki(); }, {}},
      {"templates", [] { return new ScreenTemplates(); }, {}},
  };
  QWidget window;
  window.resize(1280, 800);
  window.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPointer<QWidget> screen;
    auto opening = showDesktopScreenDialog(&window, [&screen, build = c.build](QDialog*) -> QWidget* {
      screen = build();
      return screen;
    });
    QApplication::processEvents();
    QPointer<QDialog> dialog = openScreenDialog();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(screen);
    if (c.start) c.start(screen);
    QApplication::processEvents();
    const auto stores = signallers(dialog);
    // Before: the stores signal and the language changes; what those rebuilds left behind goes.
    signalAll(stores);
    for (QWidget* w : dialog->findChildren<QWidget*>()) QApplication::postEvent(w, new QEvent(QEvent::LanguageChange));
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // During: each part of the dialog signals the stores still there as it goes.
    for (QObject* part : dialog->findChildren<QObject*>())
      QObject::connect(part, &QObject::destroyed, [stores]() { signalAll(stores); });
    // After: the stores go on signalling from the event loop.
    QTimer burst;
    burst.setInterval(0);
    QObject::connect(&burst, &QTimer::timeout, [stores]() { signalAll(stores); });
    burst.start();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog.data(), Qt::Key_Escape);
    if (dialog && dialog->isVisible()) QTest::keyClick(dialog, Qt::Key_Escape);
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QApplication::processEvents();
    }
    burst.stop();
    EXPECT_TRUE(dialog.isNull()) << "the screen dialog stayed open";
    EXPECT_TRUE(screen.isNull());
    corvelle::test::waitUntil([] { return false; }, 50);
  }
}
