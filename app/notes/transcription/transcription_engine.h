#pragma once

// Live speech engines by id. The only engine is the platform recogniser, registered at start so
// the capture screen can tell that speech recognition is there; when the app's recogniser can
// run, the capture screen shows its words while recording (notes are still transcribed from
// their WAV file afterwards).

#include <QCoroTask>
#include <QList>
#include <QString>

#include <memory>

namespace corvelle::app {

class SpeechRecognizer;

class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;
  virtual QString id() const = 0;
  virtual bool isAvailable() const = 0;
  virtual int priority() const { return 0; }
};

// The operating system's speech recogniser: present and available; the live words come from the
// app's recogniser when start-up found one that can run (else none).
class PlatformSttEngine : public TranscriptionEngine {
 public:
  static constexpr const char* kId = "platform_stt";
  QString id() const override { return QLatin1String(kId); }
  bool isAvailable() const override { return true; }
  static SpeechRecognizer*& liveRecognizer();
};

class TranscriptionRegistry {
 public:
  static TranscriptionRegistry& instance();

  // Stores the engine under its id, replacing an earlier one of that id.
  void registerEngine(std::shared_ptr<TranscriptionEngine> engine);
  std::shared_ptr<TranscriptionEngine> byId(const QString& id) const;
  // The registered engines that are available, in registration order.
  QList<std::shared_ptr<TranscriptionEngine>> available() const;
  // The first available engine by priority (registration order among equals), or none.
  std::shared_ptr<TranscriptionEngine> select() const;

  void resetForTesting() { _engines.clear(); }

 private:
  TranscriptionRegistry() = default;
  QList<std::shared_ptr<TranscriptionEngine>> _engines;
};

// Start-up: registers the platform engine.
void registerPlatformSpeechEngine();

// The remote settings of voice notes, at their defaults until the first refresh.
class NotesFeature {
 public:
  static bool enabled();  // stored, consulted by nothing yet
  static int maxDurationMinutes();
  // Reads "notes_enabled" and "notes_max_duration_minutes" after the run's one remote fetch;
  // a failure keeps the values read so far, and a length that is not a positive number of
  // minutes keeps the one before (a recording would otherwise stop the moment it starts).
  static QCoro::Task<> refresh();
  static void resetForTesting();
};

}  // namespace corvelle::app
