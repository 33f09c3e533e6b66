#pragma once

#include "widgets/desktop_surfaces.h"

#include <QCoroTask>
#include <QStackedWidget>
#include <QVariant>

#include <functional>

namespace corvelle::app {

// A stack of pages. The app's root has one; a screen dialog has its own so that the
// pages its screen opens stay inside it.
class Navigator : public QStackedWidget {
  Q_OBJECT
 public:
  explicit Navigator(QWidget* parent = nullptr);
  ~Navigator() override;

  void setRoot(QWidget* page);
  // Pushes the built page; resolves to the value it is popped with.
  QCoro::Task<QVariant> push(SurfaceBuilder builder);
  // Pops the top page (never the root) with a value; false when only the root is left.
  bool pop(const QVariant& value = {});
  int depth() const { return count(); }

  // The navigator nearest to `context`, else the app's root navigator, else a navigator
  // that refuses every push (before the root view exists).
  static Navigator& of(QWidget* context);

  // Wraps every pushed page of every navigator: a back control, and on the root the
  // window's title bar. `back` pops the page. Pages pushed before it is set stay as they are.
  using PageFrame = std::function<QWidget*(QWidget* page, std::function<void()> back, bool root)>;
  static void setPageFrame(PageFrame frame);
  static void setRootNavigator(Navigator* navigator);
  static Navigator* rootNavigator();

 private:
  QList<std::function<void(QVariant)>> _completions;
};

}  // namespace corvelle::app
