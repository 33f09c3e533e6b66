/*
 * Checks how long a private PulseAudio daemon lives, by connecting to its socket and looking for
 * its folder. The shared rig is tested in a child process, since its daemon must outlast that
 * process's exit handlers; a rig of one's own must be gone once it is destroyed.
 */
#include "pulse_rig.h"
#include "common/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

namespace corvelle::test {
namespace {

// At file scope because the exit handler captures nothing, and as long as sun_path so that it can
// be copied whole.
char daemonSocket[sizeof(sockaddr_un::sun_path)];

bool daemonAnswers() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, daemonSocket, sizeof(address.sun_path));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Qt Multimedia's connections are torn down by exit handlers that were registered before the
// shared rig existed; the daemon must still be there when they run, and gone with its folder
// once the process is.
TEST(PulseRigTest, TheSharedDaemonOutlivesTheExitHandlersAndGoesAfterTheProcess) {
  // This style runs the test program afresh for the child, which therefore starts a shared rig of
  // its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string childErr;
  // Exit handlers run in reverse order, so the one registered before the rig starts runs after
  // those registered later. It exits with 3 if the daemon is gone. Code 4, no rig, is let through
  // and becomes a skip below.
  EXPECT_EXIT(
      {
        std::atexit([] { ::_exit(daemonAnswers() ? 0 : 3); });
        std::string why;
        PulseRig* rig = PulseRig::shared(&why);
        if (!rig) {
          std::fprintf(stderr, "no rig: %s\n", why.c_str());
          ::_exit(4);
        }
        std::snprintf(daemonSocket, sizeof(daemonSocket), "%s/native", rig->folder().c_str());
        std::fprintf(stderr, "rig folder: %s\n", rig->folder().c_str());
        std::exit(0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 3; },
      ::testing::Truly([&](const std::string& err) {
        // Accepts any output; the matcher serves to bring the child's error text back here.
        childErr = err;
        return true;
      }));
  if (childErr.find("no rig: ") != std::string::npos) GTEST_SKIP() << childErr;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(childErr, found, std::regex("rig folder: (\\S+)"))) << childErr;
  const std::filesystem::path folder = found[1].str();
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(folder); }, 15000))
      << "the guardian left " << folder << " behind";
}

TEST(PulseRigTest, DestroyingARigStopsItsDaemonAndRemovesItsFolder) {
  std::string why;
  auto rig = PulseRig::start(&why);
  if (!rig) GTEST_SKIP() << why;
  const std::string folder = rig->folder();
  std::snprintf(daemonSocket, sizeof(daemonSocket), "%s/native", folder.c_str());
  // Shows that the socket path is right, without which the refusal after the reset would prove
  // nothing.
  ASSERT_TRUE(daemonAnswers());
  rig.reset();
  EXPECT_FALSE(daemonAnswers());
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace corvelle::test
