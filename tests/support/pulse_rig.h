#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvelle::test {

// A private PulseAudio daemon for tests that record or play: its runtime folder, socket and
// state live in a temporary folder, never the person's own server. Its default source is a
// pipe (16 kHz mono 16-bit) that feed() plays into in real time; its default sink is a null
// sink. The test process's PULSE_SERVER and XDG_RUNTIME_DIR point at it while it lives, so
// it must start before Qt Multimedia is first used. A guardian process owns the daemon: it
// stops it and removes the folder when the rig is destroyed or the test process ends, even
// by a crash.
class PulseRig {
 public:
  // Starts the daemon; none, with the reason in `whyNot`, when it cannot run here.
  static std::unique_ptr<PulseRig> start(std::string* whyNot);
  // One daemon for the whole process: Qt Multimedia keeps its first connection.
  static PulseRig* shared(std::string* whyNot);
  ~PulseRig();

  // Plays samples into the microphone at 16 kHz, 100 ms at a time, over and over when
  // `loop`, until stopFeeding(). The pipe only delivers what is fed: a test that records
  // feeds something, if only silence.
  void feed(std::vector<std::int16_t> samples, bool loop);
  // Plays the samples of a 16 kHz mono 16-bit WAV file; false when it is not one.
  bool feedWav(const std::string& path, bool loop);
  void stopFeeding();

  const std::string& folder() const { return _dir; }

 private:
  PulseRig() = default;
  void restoreEnvironment();

  std::string _dir;
  pid_t _guardian = -1;  // parent of the daemon; it outlives this process if need be
  int _hold = -1;        // its end of file starts the guardian's teardown
  int _exited = -1;      // readable once the daemon ended by itself
  std::thread _feeder;
  std::atomic<bool> _stopFeeding{false};
  std::vector<std::pair<std::string, std::string>> _savedEnv;  // name, value ("\x01" = unset)
};

// A sine tone at 16 kHz, `amplitude` of full scale.
std::vector<std::int16_t> sineSamples(double hertz, double amplitude, double seconds);

}  // namespace corvelle::test
