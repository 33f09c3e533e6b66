#pragma once

#include <QCoroTask>
#include <QDebug>
#include <QString>

#include <exception>
#include <utility>

namespace corvelle::platform {

namespace detail {
template <typename T>
QCoro::Task<> runDetached(QCoro::Task<T> task, QString name) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    qWarning().noquote() << "task" << name << "failed:" << e.what();
  } catch (...) {
    qWarning().noquote() << "task" << name << "failed with an unknown error";
  }
}
}  // namespace detail

// Starts a task that nobody waits for. It runs to its end on its own; whatever it throws is
// logged under `name` instead of vanishing with the dropped task.
template <typename T>
void detach(QCoro::Task<T> task, const char* name) {
  detail::runDetached(std::move(task), QString::fromLatin1(name));
}

}  // namespace corvelle::platform
