// Runs one test of this executable again in a child process at a given CPU level.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

namespace corvelle::test {

// The child's exit status (as pclose gives it; -1 when it could not start) and everything it
// printed. `env` is put before the command as extra "NAME=value " assignments.
inline std::pair<int, std::string> runTestAtLevel(const std::string& level, const std::string& test,
                                                  const std::string& env = {}) {
  const std::string command = "CORVELLE_CPU_VARIANT=" + level + " " + env + "/proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=" + test + " 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return {-1, {}};
  std::string output;
  char buf[4096];
  while (size_t got = std::fread(buf, 1, sizeof buf, child)) output.append(buf, got);
  return {::pclose(child), output};
}

}  // namespace corvelle::test
