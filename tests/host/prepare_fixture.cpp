// An app library in miniature: says on which thread its preparation ran, and whether the entry
// ran after it.
#include <atomic>
#include <thread>

namespace {
std::atomic<int> prepareCalls{0};
std::thread::id prepareThread;
std::atomic<bool> entryAfterPrepare{false};
}  // namespace

extern "C" __attribute__((visibility("default"))) void corvelle_app_prepare() {
  prepareThread = std::this_thread::get_id();
  prepareCalls.fetch_add(1);
}

extern "C" __attribute__((visibility("default"))) void corvelle_app_main() {
  entryAfterPrepare = prepareCalls.load() == 1;
}

extern "C" __attribute__((visibility("default"))) int fixture_prepare_calls() { return prepareCalls.load(); }

extern "C" __attribute__((visibility("default"))) bool fixture_prepared_on(const std::thread::id* thread) {
  return prepareThread == *thread;
}

extern "C" __attribute__((visibility("default"))) bool fixture_entry_after_prepare() { return entryAfterPrepare; }
