#include "widgets/navigator.h"

#include "platform/callback_awaiter.h"

#include <QPointer>

namespace corvelle::app {

namespace {
QPointer<Navigator>& rootStorage() {
  static QPointer<Navigator> n;
  return n;
}
Navigator::PageFrame& frameStorage() {
  static Navigator::PageFrame frame;
  return frame;
}
}  // namespace

Navigator::Navigator(QWidget* parent) : QStackedWidget(parent) { setObjectName(QStringLiteral("navigator")); }

Navigator::~Navigator() {
  // The pages go first, top one first: a screen that waits on a page it pushed resumes only once
  // it is gone itself, so it never rebuilds inside a window that is being torn down. Then whoever
  // still waits on a page gets "dismissed".
  auto completions = std::move(_completions);
  while (count() > 0) {
    QWidget* page = widget(count() - 1);
    removeWidget(page);
    delete page;
  }
  for (auto& done : completions) done(QVariant());
}

void Navigator::setRoot(QWidget* page) {
  while (count() > 0) {
    QWidget* w = widget(0);
    removeWidget(w);
    w->deleteLater();
  }
  addWidget(page);
}

QCoro::Task<QVariant> Navigator::push(SurfaceBuilder builder) {
  if (count() == 0) co_return QVariant();
  QPointer<Navigator> self(this);
  auto awaiter = platform::awaitCallback<QVariant>([self, builder](std::function<void(QVariant)> done) {
    if (!self) return done(QVariant());
    QWidget* page = builder(nullptr);
    if (const auto& frame = frameStorage()) {
      QPointer<Navigator> nav(self);
      QPointer<QWidget> shown(page);
      page = frame(
          page,
          [nav, shown]() {
            // Only while this page is the top one: a late click never pops another page.
            if (nav && shown && nav->count() > 1 && nav->currentWidget()->isAncestorOf(shown)) nav->pop();
          },
          rootStorage().data() == self.data());
    }
    self->addWidget(page);
    self->setCurrentWidget(page);
    self->_completions.append(std::move(done));
  });
  co_return co_await awaiter;
}

bool Navigator::pop(const QVariant& value) {
  if (count() <= 1 || _completions.isEmpty()) return false;
  QWidget* top = widget(count() - 1);
  removeWidget(top);
  top->deleteLater();
  setCurrentIndex(count() - 1);
  auto done = _completions.takeLast();
  done(value);
  return true;
}

Navigator& Navigator::of(QWidget* context) {
  for (QWidget* w = context; w; w = w->parentWidget()) {
    if (auto* n = qobject_cast<Navigator*>(w)) return *n;
  }
  if (auto* root = rootStorage().data()) return *root;
  static Navigator* detached = new Navigator();  // empty: every push resolves at once
  return *detached;
}

void Navigator::setPageFrame(PageFrame frame) { frameStorage() = std::move(frame); }

void Navigator::setRootNavigator(Navigator* navigator) { rootStorage() = navigator; }
Navigator* Navigator::rootNavigator() { return rootStorage().data(); }

}  // namespace corvelle::app
