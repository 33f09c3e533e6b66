#pragma once

#include "common/temp_home.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <optional>

namespace corvelle::test {

// Runs a task to its end and hands back its value (an exception passes through). The
// task arrives already bound: g++ 12 destroys temporaries inside a co_await expression
// twice, so call sites never write `co_await f(QString(...))`.
template <typename T>
T resultOf(QCoro::Task<T> task, int timeoutMs = 60000) {
  std::optional<T> out;
  std::exception_ptr error;
  auto run = [](QCoro::Task<T> t, std::optional<T>& o, std::exception_ptr& e) -> QCoro::Task<> {
    try {
      o = co_await std::move(t);
    } catch (...) {
      e = std::current_exception();
    }
  };
  EXPECT_TRUE(runTask(run(std::move(task), out, error), timeoutMs)) << "timed out";
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

inline void finish(QCoro::Task<> task, int timeoutMs = 60000) {
  std::exception_ptr error;
  auto run = [](QCoro::Task<> t, std::exception_ptr& e) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
      e = std::current_exception();
    }
  };
  EXPECT_TRUE(runTask(run(std::move(task), error), timeoutMs)) << "timed out";
  if (error) std::rethrow_exception(error);
}

}  // namespace corvelle::test
