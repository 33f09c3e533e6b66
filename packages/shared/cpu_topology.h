#pragma once

// How many compute threads this process should run: one per physical core it may use
// (hyper-threads share a core's arithmetic units, so a second thread per core only adds
// waiting), on the performance cores where the processor has two kinds, and never
// more threads than the cores the process is allowed to run on.

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvelle::engine {

struct LogicalCpu {
  int id = 0;
  int package = 0;
  int core = 0;
  bool performance = true;  // false for the efficiency cores of a hybrid processor
};

struct CpuCounts {
  int usable = 1;    // logical CPUs the process may run on
  int physical = 1;  // distinct cores among them (performance cores when there are both kinds)
};

// The counts for the CPUs the process may use.
inline CpuCounts countCpus(const std::vector<LogicalCpu>& usable) {
  CpuCounts counts;
  counts.usable = std::max<int>(1, static_cast<int>(usable.size()));
  const bool hybrid = std::any_of(usable.begin(), usable.end(), [](const LogicalCpu& c) { return c.performance; }) &&
                      std::any_of(usable.begin(), usable.end(), [](const LogicalCpu& c) { return !c.performance; });
  std::set<std::pair<int, int>> cores;
  for (const LogicalCpu& c : usable) {
    if (!hybrid || c.performance) cores.insert({c.package, c.core});
  }
  counts.physical = std::clamp<int>(static_cast<int>(cores.size()), 1, counts.usable);
  return counts;
}

namespace detail {

inline bool readInt(const std::string& path, int* value) {
  std::ifstream in(path);
  return static_cast<bool>(in >> *value);
}

// A list such as "0-7,12,14-15".
inline std::set<int> readCpuList(const std::string& path) {
  std::set<int> out;
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string part = text.substr(start, comma - start);
    start = comma + 1;
    try {
      const size_t dash = part.find('-');
      const int first = std::stoi(part.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
      for (int i = first; i <= last && i - first < 65536; ++i) out.insert(i);
    } catch (...) {
      return {};
    }
  }
  return out;
}

}  // namespace detail

// This machine, as the kernel describes it, restricted to the process's affinity.
inline CpuCounts machineCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return CpuCounts{};
  // Hybrid Intel processors list their performance cores here.
  const std::set<int> performance = detail::readCpuList("/sys/devices/cpu_core/cpus");
  std::vector<LogicalCpu> usable;
  for (int id = 0; id < CPU_SETSIZE; ++id) {
    if (!CPU_ISSET(id, &set)) continue;
    LogicalCpu cpu;
    cpu.id = id;
    const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(id) + "/topology/";
    if (!detail::readInt(topology + "physical_package_id", &cpu.package)) cpu.package = 0;
    // Without topology every logical CPU counts as its own core.
    if (!detail::readInt(topology + "core_id", &cpu.core)) cpu.core = id;
    cpu.performance = performance.empty() || performance.count(id) > 0;
    usable.push_back(cpu);
  }
  return countCpus(usable);
}

// machineCpus() read once: the topology does not change while the process runs.
inline const CpuCounts& thisMachine() {
  static const CpuCounts counts = machineCpus();
  return counts;
}

// The thread count to use when `wanted` is asked (the physical cores for 0 or less),
// never above the usable CPUs.
inline int computeThreads(int wanted, const CpuCounts& cpus) {
  if (wanted <= 0) return cpus.physical;
  return std::min(wanted, cpus.usable);
}

}  // namespace corvelle::engine
