#pragma once

#include <QStringList>

#include <cstdint>
#include <optional>

namespace corvelle::app {

// The router engine library's five entry points; `load` is null when the library has none.
struct SnorrelBindings {
  using ProbeFn = int32_t (*)();
  using InitFn = int32_t (*)(const char* facts, const char* toolsJson, const char* indexPath);
  using CompleteFn = int32_t (*)(const char* query, int32_t maxTokens, char* out, int32_t outSize);
  using ResetFn = void (*)();
  using LoadFn = int32_t (*)(const uint8_t* bytes, uint64_t length);

  ProbeFn probe = nullptr;
  InitFn init = nullptr;
  CompleteFn complete = nullptr;
  ResetFn reset = nullptr;
  LoadFn load = nullptr;

  // Where the library is looked for, in order: SNORREL_LIB_PATH when set and not empty, then
  // libsnorrel.so beside the app's library. Never a path relative to the working folder.
  static QStringList candidates();

  // The first candidate that opens, else the symbols already in the process. Nothing when a
  // required function is missing or, with `probe`, when snorrel_probe does not answer 1.
  static std::optional<SnorrelBindings> resolve(const QStringList& candidates, bool probe);
};

}  // namespace corvelle::app
