#include "pulse_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvelle::test {

namespace {

const char* const unsetMark = "\x01";

std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t end = rest.find(':', start);
    const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

bool socketAnswers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

std::string tail(const std::string& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

}  // namespace

std::vector<std::int16_t> sineSamples(double hertz, double amplitude, double seconds) {
  const auto count = static_cast<size_t>(seconds * 16000);
  std::vector<std::int16_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] =
        static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hertz * double(i) / 16000.0)));
  return out;
}

std::unique_ptr<PulseRig> PulseRig::start(std::string* whyNot) {
  auto fail = [whyNot](std::string text) {
    if (whyNot) *whyNot = std::move(text);
    return std::unique_ptr<PulseRig>();
  };
  const std::string program = onPath("pulseaudio");
  if (program.empty()) return fail("pulseaudio is not installed (scripts/bootstrap installs it)");
  char pattern[] = "/tmp/corvelle-pulse.XXXXXX";
  if (!::mkdtemp(pattern)) return fail(std::string("no temporary folder: ") + std::strerror(errno));
  std::unique_ptr<PulseRig> rig(new PulseRig());
  rig->_dir = pattern;
  const std::string& dir = rig->_dir;
  ::mkdir((dir + "/run").c_str(), 0700);
  ::mkdir((dir + "/state").c_str(), 0700);
  {
    // The socket module last: once the socket answers, the devices exist.
    std::ofstream script(dir + "/rig.pa");
    script << "load-module module-null-sink sink_name=rig_speaker\n"
           << "load-module module-pipe-source source_name=rig_mic file=" << dir
           << "/mic.fifo format=s16le rate=16000 channels=1\n"
           << "set-default-sink rig_speaker\n"
           << "set-default-source rig_mic\n"
           << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir << "/native\n";
    std::ofstream client(dir + "/client.conf");
    client << "autospawn = no\n";
  }

  // Everything the child needs is made before fork(): the test process has threads.
  std::vector<std::string> envText;
  const char* const dropped[] = {
      "HOME=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "PULSE_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="};
  for (char** e = environ; *e; ++e) {
    bool drop = false;
    for (const char* prefix : dropped) drop = drop || std::strncmp(*e, prefix, std::strlen(prefix)) == 0;
    if (!drop) envText.emplace_back(*e);
  }
  envText.push_back("HOME=" + dir);
  envText.push_back("XDG_CONFIG_HOME=" + dir);
  envText.push_back("XDG_RUNTIME_DIR=" + dir + "/run");
  envText.push_back("PULSE_RUNTIME_PATH=" + dir + "/run");
  envText.push_back("PULSE_STATE_PATH=" + dir + "/state");
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string script = dir + "/rig.pa";
  std::vector<std::string> argText = {program,
                                      "-n",
                                      "-F",
                                      script,
                                      "--daemonize=no",
                                      "--exit-idle-time=-1",
                                      "--use-pid-file=no",
                                      "--system=no",
                                      "--log-target=stderr"};
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = dir + "/daemon.log";
  const std::string rm = onPath("rm");
  if (rm.empty()) return fail("rm is not on PATH");
  std::vector<std::string> rmText = {rm, "-rf", "--", dir};
  std::vector<char*> rmArgv;
  for (auto& a : rmText) rmArgv.push_back(a.data());
  rmArgv.push_back(nullptr);

  // `hold` is never written: its end of file tells the guardian that this process let go of
  // the rig or is gone. `exited` carries the guardian's word that the daemon ended by itself.
  int hold[2];
  int exited[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) return fail(std::string("no pipe: ") + std::strerror(errno));
  if (::pipe2(exited, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(hold[0]);
    ::close(hold[1]);
    return fail(std::string("no pipe: ") + std::strerror(errno));
  }

  const pid_t guardian = ::fork();
  if (guardian < 0) {
    for (int fd : {hold[0], hold[1], exited[0], exited[1]}) ::close(fd);
    return fail(std::string("fork failed: ") + std::strerror(errno));
  }
  if (guardian == 0) {
    // Only async-signal-safe calls from here on: the test process has threads.
    ::close(hold[1]);
    ::close(exited[0]);
    // Off the test's output, which ctest reads until every holder has closed it.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Nor may it keep the process's other files open after it.
    const unsigned low = unsigned(std::min(hold[0], exited[1]));
    const unsigned high = unsigned(std::max(hold[0], exited[1]));
    ::close_range(3, low - 1, 0);
    ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0U, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    bool running = daemon > 0;
    if (!running) (void)!::write(exited[1], "x", 1);
    for (;;) {
      pollfd let{hold[0], POLLIN, 0};
      const int ready = ::poll(&let, 1, 100);
      int status = 0;
      if (running && ::waitpid(daemon, &status, WNOHANG) == daemon) {
        running = false;
        (void)!::write(exited[1], "x", 1);
      }
      if (ready > 0) break;
    }
    if (running) {
      ::kill(daemon, SIGTERM);
      int status = 0;
      bool gone = false;
      const timespec pause{0, 20 * 1000 * 1000};
      for (int i = 0; i < 250 && !gone; ++i) {
        gone = ::waitpid(daemon, &status, WNOHANG) == daemon;
        if (!gone) ::nanosleep(&pause, nullptr);
      }
      if (!gone) {
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, &status, 0);
      }
    }
    ::execve(rmArgv[0], rmArgv.data(), envp.data());
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(exited[1]);
  rig->_guardian = guardian;
  rig->_hold = hold[1];
  rig->_exited = exited[0];

  const std::string socket = dir + "/native";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!socketAnswers(socket)) {
    char gone = 0;
    if (::read(rig->_exited, &gone, 1) == 1) return fail("pulseaudio did not start: " + tail(logPath));
    if (std::chrono::steady_clock::now() > deadline)
      return fail("pulseaudio did not open its socket: " + tail(logPath));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct stat fifo {};
  if (::stat((dir + "/mic.fifo").c_str(), &fifo) != 0 || !S_ISFIFO(fifo.st_mode))
    return fail("pulseaudio has no pipe microphone: " + tail(dir + "/daemon.log"));

  const std::pair<const char*, std::string> env[] = {
      {"PULSE_SERVER", "unix:" + socket},
      {"XDG_RUNTIME_DIR", dir + "/run"},
      {"PULSE_RUNTIME_PATH", dir + "/run"},
      {"PULSE_CLIENTCONFIG", dir + "/client.conf"},
  };
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name);
    rig->_savedEnv.emplace_back(name, old ? std::string(old) : std::string(unsetMark));
    ::setenv(name, value.c_str(), 1);
  }
  return rig;
}

PulseRig* PulseRig::shared(std::string* whyNot) {
  // Never destroyed: Qt Multimedia keeps its connections to the daemon until the last static
  // destructors of the process, and tears them down without its own loop's lock, so a daemon
  // that went first leaves Qt's loop thread handling the hang-up while they run. The guardian
  // stops the daemon once the process is gone.
  static std::string reason;
  static PulseRig* rig = start(&reason).release();
  if (!rig && whyNot) *whyNot = reason;
  return rig;
}

PulseRig::~PulseRig() {
  stopFeeding();
  restoreEnvironment();
  // The guardian stops the daemon and removes the folder once its pipe is closed.
  if (_hold >= 0) ::close(_hold);
  if (_exited >= 0) ::close(_exited);
  if (_guardian > 0) {
    int status = 0;
    while (::waitpid(_guardian, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (!_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
  }
}

void PulseRig::restoreEnvironment() {
  for (const auto& [name, value] : _savedEnv) {
    if (value == unsetMark)
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  _savedEnv.clear();
}

void PulseRig::feed(std::vector<std::int16_t> samples, bool loop) {
  stopFeeding();
  _stopFeeding = false;
  const std::string fifo = _dir + "/mic.fifo";
  _feeder = std::thread([this, fifo, samples = std::move(samples), loop] {
    // Non-blocking: a daemon that stops reading must not hang the test at stopFeeding().
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || samples.empty()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    constexpr size_t chunk = 1600;  // 100 ms
    auto next = std::chrono::steady_clock::now();
    size_t at = 0;
    while (!_stopFeeding) {
      if (at >= samples.size()) {
        if (!loop) break;
        at = 0;
      }
      const size_t n = std::min(chunk, samples.size() - at);
      const char* bytes = reinterpret_cast<const char*>(samples.data() + at);
      size_t left = n * sizeof(std::int16_t);
      while (left > 0 && !_stopFeeding) {
        const ssize_t put = ::write(fd, bytes, left);
        if (put > 0) {
          bytes += put;
          left -= size_t(put);
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          ::close(fd);
          return;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      at += n;
      next += std::chrono::microseconds(n * 1000000 / 16000);
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  });
}

bool PulseRig::feedWav(const std::string& path, bool loop) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&bytes](size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return false;
  bool formatOk = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (id == "fmt " && body + 16 <= bytes.size()) {
      const unsigned channels = std::uint8_t(bytes[body + 2]) | std::uint8_t(bytes[body + 3]) << 8;
      const unsigned bits = std::uint8_t(bytes[body + 14]) | std::uint8_t(bytes[body + 15]) << 8;
      formatOk = channels == 1 && u32(body + 4) == 16000 && bits == 16;
    } else if (id == "data") {
      if (!formatOk) return false;
      const size_t count = std::min<size_t>(size, bytes.size() - body) / 2;
      std::vector<std::int16_t> samples(count);
      std::memcpy(samples.data(), bytes.data() + body, count * 2);
      feed(std::move(samples), loop);
      return true;
    }
    at = body + size + (size & 1u);
  }
  return false;
}

void PulseRig::stopFeeding() {
  _stopFeeding = true;
  if (_feeder.joinable()) _feeder.join();
}

}  // namespace corvelle::test
