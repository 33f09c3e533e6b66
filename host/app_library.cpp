#include "app_library.h"

#include <QFile>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvelle::host {

namespace {
constexpr char kEntrySymbol[] = "corvelle_app_main";
constexpr char kPrepareSymbol[] = "corvelle_app_prepare";
constexpr unsigned char kOwnClass = __ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32;

// Whether the loader, searching its folders for a name, stops at `path`: it passes over a file it
// cannot open and an object built for another class or machine (a 32-bit or foreign build on
// LD_LIBRARY_PATH), and stops at anything else, with its own error if it cannot load it.
bool searchStopsAt(const QByteArray& path, const ElfW(Ehdr) & own) {
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ElfW(Ehdr) header{};
  const ssize_t n = ::pread(fd, &header, sizeof(header), 0);
  ::close(fd);
  if (n < ssize_t(offsetof(ElfW(Ehdr), e_machine) + sizeof(header.e_machine)) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return true;
  if (header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS]) return false;
  // The loader refuses another byte order before it looks at the machine.
  return header.e_ident[EI_DATA] != own.e_ident[EI_DATA] || header.e_machine == own.e_machine;
}

// Where the loader would find `name` for this executable: the folders it searches, in its own
// order (LD_LIBRARY_PATH, the executable's run path, the system folders). Empty when it is in
// none of them, which leaves the search to the loader.
QByteArray locate(const QByteArray& name) {
  // The executable's own header, mapped where it was loaded, gives the class and machine.
  Dl_info executable{};
  if (!::dladdr(reinterpret_cast<void*>(&locate), &executable) || !executable.dli_fbase) return {};
  const auto& own = *static_cast<const ElfW(Ehdr)*>(executable.dli_fbase);
  void* self = ::dlopen(nullptr, RTLD_LAZY);
  if (!self) return {};
  Dl_serinfo size{};
  QByteArray found;
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_cnt > 0) {
    std::vector<char> buffer(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt && found.isEmpty(); ++i) {
        const QByteArray candidate = QByteArray(info->dls_serpath[i].dls_name) + '/' + name;
        if (searchStopsAt(candidate, own)) found = candidate;
      }
    }
  }
  ::dlclose(self);
  return found;
}

// Where a range of the file ends; an offset near 2^64 would wrap it round to a small figure.
uint64_t rangeEnd(uint64_t offset, uint64_t size) { return size > UINT64_MAX - offset ? UINT64_MAX : offset + size; }

// The loader maps an object's segments as its program headers give them and faults (SIGBUS) on
// the first page that lies past the end of the file, so a library cut short kills the process
// instead of failing to load. Reads only the ELF header and the program headers; anything the
// loader itself checks before mapping (not ELF, another machine, too short for a header) is left
// to its own message.
QString cutShort(const QByteArray& path) {
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  QString problem;
  struct stat st {};
  ElfW(Ehdr) header{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      ::pread(fd, &header, sizeof(header), 0) == ssize_t(sizeof(header)) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == kOwnClass &&
      header.e_phentsize == sizeof(ElfW(Phdr))) {
    const auto fileSize = uint64_t(st.st_size);
    const uint64_t tableSize = uint64_t(header.e_phnum) * sizeof(ElfW(Phdr));
    uint64_t needed = 0;
    if (header.e_phoff > fileSize || tableSize > fileSize - header.e_phoff) {
      needed = rangeEnd(header.e_phoff, tableSize);
    } else {
      std::vector<ElfW(Phdr)> segments(header.e_phnum);
      if (::pread(fd, segments.data(), tableSize, off_t(header.e_phoff)) == ssize_t(tableSize)) {
        for (const ElfW(Phdr) & segment : segments) {
          if (segment.p_offset > fileSize || segment.p_filesz > fileSize - segment.p_offset)
            needed = std::max(needed, rangeEnd(segment.p_offset, segment.p_filesz));
        }
      }
    }
    if (needed > 0)
      problem = QStringLiteral("%1: the file is cut short (%2 bytes, its program headers need %3)")
                    .arg(QFile::decodeName(path))
                    .arg(fileSize)
                    .arg(needed);
  }
  ::close(fd);
  return problem;
}
}  // namespace

AppLibrary::AppLibrary(QString fileName) : _fileName(std::move(fileName)) {
  _loading = std::thread([this]() {
    // Found as a linked library would be (the executable's run path first) and opened by the
    // path that was checked; global, so that modules the app opens later resolve against it as
    // they did when it was linked.
    const QByteArray name = QFile::encodeName(_fileName);
    const QByteArray path = locate(name);
    if (!path.isEmpty()) {
      _error = cutShort(path);
      if (!_error.isEmpty()) return;
    }
    _handle = ::dlopen(path.isEmpty() ? name.constData() : path.constData(), RTLD_LAZY | RTLD_GLOBAL);
    if (!_handle) {
      _error = QString::fromLocal8Bit(::dlerror());
      return;
    }
    // What the app reads before its first frame without needing the UI thread, read while the
    // UI thread still fills the font database.
    if (auto* prepare = reinterpret_cast<void (*)()>(::dlsym(_handle, kPrepareSymbol))) prepare();
  });
}

AppLibrary::~AppLibrary() { wait(); }

void AppLibrary::wait() {
  if (_loading.joinable()) _loading.join();
}

AppLibrary::Entry AppLibrary::entry() {
  wait();
  if (!_handle) return nullptr;
  auto* entry = reinterpret_cast<Entry>(::dlsym(_handle, kEntrySymbol));
  if (!entry) _error = QString::fromLocal8Bit(::dlerror());
  return entry;
}

}  // namespace corvelle::host
