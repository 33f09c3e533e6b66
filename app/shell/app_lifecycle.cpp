#include "shell/app_lifecycle.h"

#include "chat_session/session_state.h"

namespace corvelle::app {

bool shouldAutoResume(bool pending, const std::optional<QDateTime>& interruptedAt, const QDateTime& now) {
  if (!pending || !interruptedAt) return false;
  const qint64 wholeMinutes = interruptedAt->secsTo(now) / 60;
  return wholeMinutes < kResumeWindow.count();
}

namespace {
template <typename F, typename... A>
void call(const F& f, A... args) {
  if (f) f(args...);
}
template <typename F>
bool ask(const F& f, bool fallback) {
  return f ? f() : fallback;
}
}  // namespace

void AppLifecycle::resumed() {
  auto& s = session();
  if (!s.replyIdle || s.modelLoading) call(_hooks.keepAwake);
  call(_hooks.startLocalApi);
  if (!ask(_hooks.mounted, true)) return;
  call(_hooks.rebuild);
  if (ask(_hooks.resumeDue, false)) call(_hooks.resumeStream);
  if (s.appRootRefresh) s.appRootRefresh();
  for (int delay : {100, 300, 700, 1500}) call(_hooks.scheduleRefresh, delay);
}

void AppLifecycle::left() {
  if (ask(_hooks.desktop, true)) return;
  auto& s = session();
  const bool wasIdle = s.replyIdle;
  if (!s.modelLoading) call(_hooks.releaseWakeLock);
  if (s.replyIdle) {
    if (ask(_hooks.resumePending, false)) call(_hooks.clearResume);
  } else {
    // Ending the stream hands its partial text to the resume store.
    s.replyInterrupted = true;
    s.replyIdle = true;
    if (ask(_hooks.mounted, true)) call(_hooks.rebuild);
  }
  if (wasIdle && s.currentChatUuid && !s.currentChatUuid->isEmpty()) call(_hooks.saveEngineState);
}

}  // namespace corvelle::app
