#pragma once

// The thread counts calibrations chose, kept across restarts in a small file of the app's
// home: a model loaded again on the same machine starts at the count that decoded fastest
// there, with the fastest window seen at each count, and needs no calibration first.
//
// One entry a line, "<key>\t<chosen>\t<ms at 1 thread>,<ms at 2>,..." under a first line
// "corvelle-threads 1". The key names the model file (path, size, modification time), the
// processor (its model name and the CPUs the process may use) and the pool's thread count, so
// a changed file or another machine never reuses a count. Whatever the file holds is read
// back within bounds: a line that does not parse, or names a count out of range, is left out.

#include "cpu_topology.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__linux__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvelle::engine {

struct KeptThreads {
  int chosen = 0;
  std::vector<double> fastest;  // index: the count; 0 where none was timed
};

class ThreadCalibrationFile {
 public:
  static constexpr std::string_view kHeader = "corvelle-threads 1";
  static constexpr size_t kMaxBytes = 256 * 1024;
  static constexpr size_t kMaxEntries = 64;  // the oldest go first
  static constexpr size_t kMaxKey = 4096;
  static constexpr int kMaxThreads = 1024;
  static constexpr double kMaxMs = 1e6;

  using Entries = std::vector<std::pair<std::string, KeptThreads>>;  // oldest first

  // The entries of a file's text, each within bounds; none when the header is not there.
  static Entries parse(std::string_view text) {
    Entries out;
    if (text.size() > kMaxBytes) return out;
    std::string_view first = text.substr(0, std::min(text.find('\n'), text.size()));
    if (first != kHeader) return out;
    text.remove_prefix(std::min(first.size() + 1, text.size()));
    while (!text.empty()) {
      const size_t end = std::min(text.find('\n'), text.size());
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(std::min(end + 1, text.size()));
      const size_t second = line.rfind('\t');
      if (second == std::string_view::npos || second == 0) continue;
      const size_t firstTab = line.rfind('\t', second - 1);
      if (firstTab == std::string_view::npos || firstTab == 0 || firstTab > kMaxKey) continue;
      KeptThreads kept;
      if (!readCount(line.substr(firstTab + 1, second - firstTab - 1), &kept.chosen)) continue;
      if (!readTimes(line.substr(second + 1), &kept.fastest)) continue;
      put(out, std::string(line.substr(0, firstTab)), std::move(kept));
    }
    return out;
  }

  // The file's text: the newest entries that fit in kMaxBytes (a longer file would read
  // back as nothing at all).
  static std::string format(const Entries& entries) {
    std::vector<std::string> lines;
    size_t size = kHeader.size() + 1;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      const auto& [key, kept] = *e;
      if (!storable(key) || kept.chosen < 1 || kept.chosen > kMaxThreads) continue;
      std::string line = key;
      line += '\t';
      line += std::to_string(kept.chosen);
      line += '\t';
      const size_t n = std::min<size_t>(kept.fastest.size(), size_t(kMaxThreads) + 1);
      for (size_t i = 1; i < std::max<size_t>(n, 2); ++i) {
        const double ms = i < n ? kept.fastest[i] : 0.0;
        char text[32];
        std::snprintf(text, sizeof text, "%.4g", std::isfinite(ms) && ms > 0 && ms <= kMaxMs ? ms : 0.0);
        if (i > 1) line += ',';
        line += text;
      }
      line += '\n';
      if (size + line.size() > kMaxBytes) break;
      size += line.size();
      lines.push_back(std::move(line));
    }
    std::string out(kHeader);
    out += '\n';
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) out += *line;
    return out;
  }

  // A key the file can hold: no line break, not too long.
  static bool storable(const std::string& key) {
    return !key.empty() && key.size() <= kMaxKey && key.find_first_of("\n\r") == std::string::npos;
  }

  // Adds or replaces an entry as the newest, dropping the oldest past kMaxEntries.
  static void put(Entries& entries, std::string key, KeptThreads kept) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; }),
                  entries.end());
    entries.emplace_back(std::move(key), std::move(kept));
    if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - std::ptrdiff_t(kMaxEntries));
  }

  static const KeptThreads* find(const Entries& entries, const std::string& key) {
    for (const auto& e : entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }

  // The file's entries; none when it is missing, too large or not one of these files. Only a
  // plain file is read: a pipe or a device put in its place would hold the caller for ever.
  static Entries read(const std::string& path) {
#if defined(__linux__) || defined(__APPLE__)
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return {};
    }
    std::string text;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxBytes) text.append(buffer, size_t(n));
    ::close(fd);
    return n < 0 ? Entries{} : parse(text);
#else
    (void)path;
    return {};
#endif
  }

  // Writes the entries to a file beside `path` and renames it over `path`, so a reader sees
  // the old file or the new one, never half of one. False (and `path` unchanged) on failure.
  static bool write(const std::string& path, const Entries& entries) {
#if defined(__linux__) || defined(__APPLE__)
    const std::string text = format(entries);
    const std::string temp = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    const bool ok = done == text.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
    return true;
#else
    (void)path;
    (void)entries;
    return false;
#endif
  }

  // Puts one entry into the file: under a lock beside it, the file is read again, the entry
  // put in and the whole written back, so that entries another process, or the other engine
  // library of this one, put in meanwhile stay. The lock is waited for about five seconds
  // at most (each holder syncs a small file). The entries written into `now`; false (the
  // file unchanged) on failure.
  static bool update(const std::string& path, const std::string& key, KeptThreads kept, Entries* now) {
#if defined(__linux__) || defined(__APPLE__)
    const std::string lockPath = path + ".lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return false;
    bool locked = false;
    for (int attempt = 0; attempt < 1000 && !locked; ++attempt) {
      locked = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
      if (!locked && errno != EWOULDBLOCK && errno != EINTR) break;
      if (!locked) ::usleep(5000);
    }
    bool ok = false;
    if (locked) {
      Entries entries = read(path);
      put(entries, key, std::move(kept));
      ok = write(path, entries);
      if (ok && now) *now = std::move(entries);
    }
    ::close(lock);  // and with it the lock
    return ok;
#else
    (void)path;
    (void)key;
    (void)kept;
    (void)now;
    return false;
#endif
  }

 private:
  static bool readCount(std::string_view text, int* value) {
    if (text.empty() || text.size() > 4) return false;
    int v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v < 1 || v > kMaxThreads) return false;
    *value = v;
    return true;
  }

  static bool readTimes(std::string_view text, std::vector<double>* out) {
    out->assign(1, 0.0);
    while (!text.empty()) {
      if (out->size() > size_t(kMaxThreads)) return false;
      const size_t end = std::min(text.find(','), text.size());
      const std::string field(text.substr(0, end));
      text.remove_prefix(std::min(end + 1, text.size()));
      if (field.empty() || field.size() > 24) return false;
      char* stop = nullptr;
      const double ms = std::strtod(field.c_str(), &stop);
      if (stop != field.c_str() + field.size() || !std::isfinite(ms) || ms < 0 || ms > kMaxMs) return false;
      out->push_back(ms);
    }
    return out->size() > 1;
  }
};

// The processor's model name, as /proc/cpuinfo gives it ("" where it does not).
inline std::string processorName() {
#if defined(__linux__)
  const int fd = ::open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (ssize_t n; text.size() < 65536 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(fd);
  for (const std::string_view name : {"model name", "Model", "Hardware"}) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      if (at != 0 && text[at - 1] != '\n') continue;
      const size_t colon = text.find(':', at);
      const size_t end = text.find('\n', at);
      if (colon == std::string::npos || (end != std::string::npos && colon > end)) continue;
      std::string value = text.substr(colon + 1, (end == std::string::npos ? text.size() : end) - colon - 1);
      const size_t b = value.find_first_not_of(" \t");
      return b == std::string::npos ? std::string() : value.substr(b, 200);
    }
  }
  return {};
#else
  return {};
#endif
}

// The key a model's calibration is kept under: the file (path, size, modification time),
// the processor and the CPUs the process may use, the pool's thread count, and the engine
// when it is not the first one (its counts are its own; the first one's keys stay as they
// were written). "" when the file cannot be read or the key cannot be stored.
inline std::string calibrationIdentity(const std::string& modelPath, int threads, const std::string& engine = {}) {
#if defined(__linux__) || defined(__APPLE__)
  struct stat st {};
  if (::stat(modelPath.c_str(), &st) != 0) return {};
#if defined(__APPLE__)
  const long long mtimeNs = (long long)st.st_mtimespec.tv_sec * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
  const long long mtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
#endif
  static const std::string processor = processorName();
  std::string key = modelPath + '\t' + std::to_string((long long)st.st_size) + '\t' + std::to_string(mtimeNs) + '\t' +
                    processor + '\t' + std::to_string(thisMachine().usable) + '\t' + std::to_string(threads);
  if (!engine.empty()) key += '\t' + engine;
  return ThreadCalibrationFile::storable(key) ? key : std::string();
#else
  (void)modelPath;
  (void)threads;
  (void)engine;
  return {};
#endif
}

// The calibrations of one process, by model file and pool count, and through `file` (when
// set) those of earlier runs on this machine. Not locked: the caller holds its own lock.
class ThreadCalibrations {
 public:
  // `engine`: what the keys of this engine's entries end with (calibrationIdentity).
  explicit ThreadCalibrations(std::string engine = {}) : _engine(std::move(engine)) {}

  void setFile(std::string path) {
    _file = std::move(path);
    _fileRead = false;
    _entries.clear();
  }

  // What a calibration chose for the model at a pool of `threads` (0: none), with the
  // fastest window it saw at each count into `fastest`.
  int find(const std::string& modelPath, int threads, std::vector<double>* fastest) {
    const auto it = std::find_if(_kept.begin(), _kept.end(), [&](const auto& k) {
      return k.first.first == modelPath && k.first.second == threads;
    });
    if (it != _kept.end()) {
      if (fastest) *fastest = it->second.fastest;
      return it->second.chosen;
    }
    if (_file.empty()) return 0;
    const std::string identity = calibrationIdentity(modelPath, threads, _engine);
    if (identity.empty()) return 0;
    const KeptThreads* kept = ThreadCalibrationFile::find(entries(), identity);
    // The key holds the count, but the file is outside input.
    if (!kept || kept->chosen > threads) return 0;
    _kept.push_back({{modelPath, threads}, *kept});
    if (fastest) *fastest = kept->fastest;
    return kept->chosen;
  }

  // Keeps what a calibration chose; the file is written when the count it holds changes.
  // False when the file could not be written (the count is kept for this process still).
  bool keep(const std::string& modelPath, int threads, int chosen, const std::vector<double>& fastest) {
    if (chosen < 1 || chosen > threads) return false;
    bool found = false;
    for (auto& k : _kept)
      if (k.first.first == modelPath && k.first.second == threads) {
        k.second = {chosen, fastest};
        found = true;
      }
    if (!found) _kept.push_back({{modelPath, threads}, {chosen, fastest}});
    if (_file.empty()) return true;
    const std::string identity = calibrationIdentity(modelPath, threads, _engine);
    if (identity.empty()) return false;
    if (const KeptThreads* kept = ThreadCalibrationFile::find(entries(), identity); kept && kept->chosen == chosen)
      return true;
    // Read again first, under the file's lock: what another process wrote meanwhile stays.
    ThreadCalibrationFile::Entries now;
    if (!ThreadCalibrationFile::update(_file, identity, {chosen, fastest}, &now)) return false;
    _entries = std::move(now);
    return true;
  }

 private:
  const ThreadCalibrationFile::Entries& entries() {
    if (!_fileRead) _entries = ThreadCalibrationFile::read(_file);
    _fileRead = true;
    return _entries;
  }

  std::vector<std::pair<std::pair<std::string, int>, KeptThreads>> _kept;
  std::string _engine;
  std::string _file;
  bool _fileRead = false;
  ThreadCalibrationFile::Entries _entries;
};

}  // namespace corvelle::engine
