/*
 * Keeps the runtimes in a vector of id and pointer pairs, whose order is the registration order
 * and breaks ties when selectRuntime() picks a runtime for a format.
 */
#include "local_inference/runtimes/runtime_registry.h"

#include <algorithm>

namespace corvelle::app {

RuntimeRegistry& RuntimeRegistry::instance() {
  static RuntimeRegistry registry;
  return registry;
}

// Null is ignored, so the result of a factory that may answer null can be passed straight in.
void RuntimeRegistry::registerRuntime(std::shared_ptr<InferenceRuntime> runtime) {
  if (!runtime) return;
  const QString id = runtime->runtimeId();
  for (auto& entry : _runtimes) {
    if (entry.first == id) {
      entry.second = std::move(runtime);
      return;
    }
  }
  _runtimes.emplace_back(id, std::move(runtime));
}

std::shared_ptr<InferenceRuntime> RuntimeRegistry::getRuntime(const QString& runtimeId) const {
  for (const auto& entry : _runtimes) {
    if (entry.first == runtimeId) return entry.second;
  }
  return nullptr;
}

std::shared_ptr<InferenceRuntime> RuntimeRegistry::selectRuntime(ModelFormat format) const {
  std::vector<std::shared_ptr<InferenceRuntime>> candidates;
  for (const auto& entry : _runtimes) {
    const auto formats = entry.second->supportedFormats();
    // The format is tested first, so a runtime that does not list it is not asked about
    // availability, a question that may involve loading a library.
    if (formats.contains(format) && entry.second->isAvailableOnCurrentPlatform()) candidates.push_back(entry.second);
  }
  if (candidates.empty()) return nullptr;
  // The sort must be stable: std::sort could reorder runtimes of equal rank and lose the
  // registration order. value(0) finds a real entry here, as each candidate's list contains the
  // format.
  std::stable_sort(candidates.begin(), candidates.end(), [format](const auto& a, const auto& b) {
    const bool aPrimary = a->supportedFormats().value(0) == format;
    const bool bPrimary = b->supportedFormats().value(0) == format;
    return aPrimary && !bPrimary;
  });
  return candidates.front();
}

QList<std::shared_ptr<InferenceRuntime>> RuntimeRegistry::runtimes() const {
  QList<std::shared_ptr<InferenceRuntime>> list;
  for (const auto& entry : _runtimes) list.append(entry.second);
  return list;
}

void RuntimeRegistry::clearForTesting() { _runtimes.clear(); }

// The linker uses this definition only when no ordinary one is linked in.
__attribute__((weak)) std::shared_ptr<InferenceRuntime> makePrismRuntime() { return nullptr; }

}  // namespace corvelle::app
