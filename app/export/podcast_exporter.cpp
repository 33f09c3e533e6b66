#include "export/podcast_exporter.h"

#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QRegularExpression>
#include <QThread>

#include <QCoroThread>

#include <espeak-ng/speak_lib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <type_traits>

namespace corvelle::app {

std::vector<PodcastMessage> podcastMessages(const QList<ChatMessage>& newestFirst, const QString& userId) {
  std::vector<PodcastMessage> out;
  for (auto it = newestFirst.crbegin(); it != newestFirst.crend(); ++it)
    if (it->kind == ChatMessage::Kind::Text) out.push_back({it->text, it->authorId == userId});
  return out;
}

QString cleanPodcastText(const QString& text) {
  static const QRegularExpression fence(QStringLiteral("```[\\s\\S]*?```"));
  static const QRegularExpression inlineCode(QStringLiteral("`[^`]+`"));
  static const QRegularExpression bold(QStringLiteral("\\*\\*([^*]+)\\*\\*"));
  static const QRegularExpression italic(QStringLiteral("\\*([^*]+)\\*"));
  static const QRegularExpression hashes(QStringLiteral("#+\\s*"));
  static const QRegularExpression link(QStringLiteral("\\[([^\\]]+)\\]\\([^)]+\\)"));
  QString t = text;
  t.replace(fence, QStringLiteral("code block omitted"));
  t.remove(inlineCode);
  t.replace(bold, QStringLiteral("\\1"));
  t.replace(italic, QStringLiteral("\\1"));
  t.remove(hashes);
  t.replace(link, QStringLiteral("\\1"));
  return t.trimmed();
}

QString podcastScript(const std::vector<PodcastMessage>& messages) {
  QStringList parts;
  parts << QStringLiteral("Welcome to your Corvelle podcast. This conversation has %1 messages.").arg(messages.size())
        << QStringLiteral("Let us begin.");
  for (const auto& m : messages) {
    const QString cleaned = cleanPodcastText(m.text);
    if (cleaned.isEmpty()) continue;
    parts << (m.fromUser ? QStringLiteral("You said") : QStringLiteral("The assistant replied")) +
                 QStringLiteral(": ") + cleaned;
  }
  parts << QStringLiteral("This concludes your Corvelle podcast. Thank you for listening.");
  return parts.join(QStringLiteral(" ... "));
}

QString podcastFileName(const QString& title, qint64 msSinceEpoch) {
  QString cleaned;
  for (const QChar c : title) {
    const char16_t u = c.unicode();
    const bool ascii = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    if (ascii || u == '_' || u == '-' || c.isSpace()) cleaned += c;
  }
  static const QRegularExpression space(QStringLiteral("\\s"));
  cleaned.replace(space, QStringLiteral("_"));
  return QStringLiteral("Corvelle_") + cleaned + QLatin1Char('_') + QString::number(msSinceEpoch) +
         QStringLiteral(".wav");
}

namespace {

struct SynthState {
  QByteArray pcm;
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* cancel = nullptr;
  bool timedOut = false;
  bool cancelled = false;
};

int collect(short* wav, int samples, espeak_EVENT* events) {
  auto* state = static_cast<SynthState*>(events ? events->user_data : nullptr);
  if (!state) return 1;
  if (state->cancel && state->cancel->load()) {
    state->cancelled = true;
    return 1;
  }
  if (std::chrono::steady_clock::now() > state->deadline) {
    state->timedOut = true;
    return 1;
  }
  if (wav && samples > 0) state->pcm.append(reinterpret_cast<const char*>(wav), qsizetype(samples) * 2);
  return 0;
}

void putLe(QByteArray& out, quint32 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.append(char((value >> (8 * i)) & 0xFF));
}

QByteArray wavHeader(quint32 dataBytes, int sampleRate) {
  QByteArray h("RIFF");
  putLe(h, 36 + dataBytes, 4);
  h += "WAVEfmt ";
  putLe(h, 16, 4);
  putLe(h, 1, 2);  // PCM
  putLe(h, 1, 2);  // mono
  putLe(h, quint32(sampleRate), 4);
  putLe(h, quint32(sampleRate) * 2, 4);
  putLe(h, 2, 2);
  putLe(h, 16, 2);
  h += "data";
  putLe(h, dataBytes, 4);
  return h;
}

// The synthesiser and its audio libraries are bound on first use, not at every start.
struct Espeak {
  decltype(&::espeak_Initialize) initialize = nullptr;
  decltype(&::espeak_SetSynthCallback) setSynthCallback = nullptr;
  decltype(&::espeak_SetVoiceByName) setVoiceByName = nullptr;
  decltype(&::espeak_SetParameter) setParameter = nullptr;
  decltype(&::espeak_Synth) synth = nullptr;
  decltype(&::espeak_Synchronize) synchronize = nullptr;

  // nullptr when the library or one of its functions is missing.
  static const Espeak* load() {
    static const std::optional<Espeak> bound = []() -> std::optional<Espeak> {
      auto* library = new QLibrary(QStringLiteral("espeak-ng"), 1);
      Espeak e;
      auto resolve = [library](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(library->resolve(name));
        return fn != nullptr;
      };
      if (!library->load() || !resolve(e.initialize, "espeak_Initialize") ||
          !resolve(e.setSynthCallback, "espeak_SetSynthCallback") ||
          !resolve(e.setVoiceByName, "espeak_SetVoiceByName") || !resolve(e.setParameter, "espeak_SetParameter") ||
          !resolve(e.synth, "espeak_Synth") || !resolve(e.synchronize, "espeak_Synchronize")) {
        qWarning().noquote() << "Podcast export: cannot use the speech synthesiser -" << library->errorString();
        return std::nullopt;
      }
      return e;  // the library stays loaded for the rest of the run
    }();
    return bound ? &*bound : nullptr;
  }
};

}  // namespace

SpeechResult synthesizeToWav(const QString& text, const QString& path, int timeoutMs, const std::atomic<bool>* cancel) {
  static std::mutex engineMutex;
  std::lock_guard lock(engineMutex);
  SpeechResult result;
  const Espeak* espeak = Espeak::load();
  if (!espeak) {
    result.error = QStringLiteral("The speech synthesiser could not start");
    return result;
  }
  static int sampleRate = 0;
  if (sampleRate <= 0) {
    sampleRate = espeak->initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    if (sampleRate <= 0) {
      result.error = QStringLiteral("The speech synthesiser could not start");
      return result;
    }
  }
  espeak->setSynthCallback(collect);
  if (espeak->setVoiceByName("en-us") != EE_OK && espeak->setVoiceByName("en") != EE_OK) {
    result.error = QStringLiteral("No English voice is installed for the speech synthesiser");
    return result;
  }
  espeak->setParameter(espeakRATE, 175, 0);
  espeak->setParameter(espeakPITCH, 50, 0);
  espeak->setParameter(espeakVOLUME, 100, 0);

  SynthState state;
  state.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  state.cancel = cancel;
  const QByteArray utf8 = text.toUtf8();
  const espeak_ERROR status =
      espeak->synth(utf8.constData(), size_t(utf8.size()) + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &state);
  espeak->synchronize();
  if (state.cancelled) {
    result.error = QStringLiteral("Export cancelled");
    return result;
  }
  if (state.timedOut) {
    result.error = QStringLiteral("Audio synthesis timed out after %1 seconds").arg(timeoutMs / 1000);
    return result;
  }
  if (status != EE_OK) {
    result.error = QStringLiteral("Audio synthesis failed (error %1)").arg(int(status));
    return result;
  }
  if (state.pcm.isEmpty()) {
    result.error = QStringLiteral("Audio synthesis produced no sound");
    return result;
  }
  const qint64 samples = state.pcm.size() / 2;
  QByteArray wav = wavHeader(quint32(state.pcm.size()), sampleRate);
  wav.append(state.pcm);
  state.pcm.clear();
  QString error;
  if (!platform::writeFileAtomically(path, wav, &error)) {
    result.error = QStringLiteral("The audio file could not be written: ") + error;
    return result;
  }
  result.ok = true;
  result.samples = samples;
  result.sampleRate = sampleRate;
  return result;
}

PodcastExporter::PodcastExporter(QObject* parent) : QObject(parent) {}

PodcastExporter::~PodcastExporter() { cancel(); }

void PodcastExporter::cancel() { _cancelled->store(true); }

void PodcastExporter::report(int done, int total, const QString& status) {
  if (_progress) _progress(done, total, status);
}

QCoro::Task<QString> PodcastExporter::exportChatToPodcast(QString title, std::vector<PodcastMessage> messages) {
  _cancelled = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = _cancelled;
  const QString folder = QDir(platform::AppPaths::documentsDir()).filePath(QStringLiteral("podcasts"));
  QDir().mkpath(folder);
  const QString path = QDir(folder).filePath(podcastFileName(title, QDateTime::currentMSecsSinceEpoch()));
  if (messages.empty()) throw PodcastError("No text messages to export");
  const int n = int(messages.size());
  report(0, n, QStringLiteral("Preparing podcast export..."));
  for (int i = 1; i <= n; ++i) {
    if (cancelled->load()) throw PodcastError("Export cancelled");
    report(i, n, QStringLiteral("Processing message %1 of %2").arg(i).arg(n));
  }
  const QString script = podcastScript(messages);
  report(n, n, QStringLiteral("Generating audio file..."));

  auto result = std::make_shared<SpeechResult>();
  const int timeoutMs = _timeoutMs;
  QThread* thread = QThread::create([script, path, timeoutMs, cancelled, result] {
    *result = synthesizeToWav(script, path, timeoutMs, cancelled.get());
  });
  thread->start();
  const bool finished = co_await qCoro(thread).waitForFinished(std::chrono::milliseconds(timeoutMs + 30000));
  if (!finished) {
    // The synthesiser stopped calling back: it is told to give up and writes nothing.
    cancelled->store(true);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    throw PodcastError("Audio synthesis did not finish in time");
  }
  thread->wait();
  delete thread;
  if (!result->ok) throw PodcastError(result->error.toStdString());
  report(n, n, QStringLiteral("Export complete!"));
  FirebaseAnalyticsManager::instance().logPodcastExported(n);
  co_return path;
}

}  // namespace corvelle::app
