/*
 * Runs the desktop side of sharing text and picking a photo against a real window. Set-up installs
 * the desktop host and makes the window active; the tests then call DeviceTools directly and watch
 * for the window's announcement or for a file dialog among its children. A pick is a coroutine, so
 * each test step starts it, waits for the dialog, ends the dialog in one way and waits for the
 * answer.
 */
#include "tools_web_support.h"

#include "agents/tools/device_tools.h"
#include "agents/tools/ui/device_tools_desktop.h"
#include "l10n/localization.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QWidget>

namespace corvelle::test {
namespace {

using app::DeviceTools;
using app::ToolArgs;

// Stands in for the application's main window: it keeps the announced texts and ignores the
// duration, the action and its callback.
class SnackWindow : public QWidget, public app::SnackBarHost {
 public:
  void showSnackBar(const QString& text, int, const QString&, std::function<void()>) override { shown << text; }
  QStringList shown;
};

class DeviceToolsDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The announcement and the dialog title are compared in English, whatever the machine's
    // language.
    app::Localization::instance().apply(QLocale(QLocale::English));
    app::installDesktopDeviceTools();
    window.resize(400, 300);
    window.show();
    QApplication::setActiveWindow(&window);
  }
  void TearDown() override { DeviceTools::setHost({}); }
  // A finished dialog may still be a child of the window, so only a visible one counts as open.
  QFileDialog* openDialog() {
    for (QFileDialog* d : window.findChildren<QFileDialog*>())
      if (d->isVisible()) return d;
    return nullptr;
  }
  TempHome home;
  SnackWindow window;
};

TEST_F(DeviceToolsDesktopTest, SharedTextIsAnnouncedInTheActiveWindow) {
  EXPECT_EQ(outcomeOf(DeviceTools::shareText(ToolArgs{{"text", "Look"}})), R"({"result":"success"})");
  EXPECT_EQ(window.shown, QStringList({"Text copied to the clipboard for sharing"}));
}

TEST_F(DeviceToolsDesktopTest, GalleryOpensAFileDialog) {
  const QString image = home.file("cat.png");
  QFile(image).open(QIODevice::WriteOnly);
  std::optional<QString> answer;
  // The answer is written through a reference, so the variable must outlive the task. It stays
  // empty until the pick is over, which is what the waits below test.
  auto run = [](std::optional<QString>& out) -> QCoro::Task<> {
    auto picking = DeviceTools::takePhoto(ToolArgs{{"source", "gallery"}});
    out = co_await std::move(picking);
  };
  auto task = run(answer);
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    dialog = openDialog();
    return dialog != nullptr;
  }));
  EXPECT_EQ(dialog->windowTitle(), "Choose an image");
  dialog->selectFile(image);
  // As the dialog's Open button ends it, without the file-system model it waits on.
  static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, QString::fromStdString(ToolArgs{{"path", image.toStdString()}}.dump()));

  // Closing the dialog picks nothing.
  answer.reset();
  auto again = run(answer);
  ASSERT_TRUE(waitUntil([&] {
    dialog = openDialog();
    return dialog != nullptr;
  }));
  static_cast<QDialog*>(dialog)->reject();
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, R"({"result":"cancelled"})");

  // A dialog that goes with its window never leaves the call waiting.
  answer.reset();
  auto third = run(answer);
  ASSERT_TRUE(waitUntil([&] {
    dialog = openDialog();
    return dialog != nullptr;
  }));
  // Deleted without being accepted or rejected, the dialog must still end the waiting call, as a
  // cancelled pick.
  delete dialog;
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, R"({"result":"cancelled"})");
}

}  // namespace
}  // namespace corvelle::test
