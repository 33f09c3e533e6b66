/*
 * Checks that a worker thread runs tasks away from the caller, hands back a value or the text of
 * an exception, and finishes its queue before it is destroyed.
 */
#include "platform/worker_thread.h"
#include "common/temp_home.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace corvelle::platform;
using corvelle::test::runTask;

namespace {
// The results go out through references, so the caller's variables must outlive the coroutine. The
// worker writes ranOn, and the test reads it only after the task has been awaited.
QCoro::Task<> compute(WorkerThread& worker, QObject* receiver, WorkerResult<int>& ok, WorkerResult<int>& failed,
                      QThread*& ranOn) {
  auto answer = [&ranOn]() {
    ranOn = QThread::currentThread();
    return 6 * 7;
  };
  auto task = worker.run<int>(answer, receiver);
  ok = co_await std::move(task);
  auto failing = worker.run<int>([]() -> int { throw std::runtime_error("engine failed"); }, receiver);
  failed = co_await std::move(failing);
}
}  // namespace

TEST(WorkerThread, RunsWorkOffTheCallerAndReportsFailuresAsValues) {
  WorkerThread worker("test-worker");
  QObject receiver;
  WorkerResult<int> ok, failed;
  QThread* ranOn = nullptr;
  ASSERT_TRUE(runTask(compute(worker, &receiver, ok, failed, ranOn)));
  EXPECT_EQ(ok.value, 42);
  EXPECT_NE(ranOn, QThread::currentThread());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error, "engine failed");
}

TEST(WorkerThread, FinishesPostedWorkInOrderBeforeItStops) {
  std::vector<int> order;
  {
    WorkerThread worker("ordered");
    for (int i = 0; i < 50; ++i) worker.post([&order, i]() { order.push_back(i); });
  }
  // Leaving the block destroys the worker, which first runs all 50 posts, so the vector can be
  // read here without a lock.
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}
