#include "notes/transcription/offline_asr.h"

#include "notes/transcription/sherpa_c_api.h"

#include <nlohmann/json.hpp>

#include <QDebug>
#include <QFile>

#include <stdexcept>

namespace corvelle::app {

namespace {

struct StreamDeleter {
  void operator()(const SherpaOnnxOfflineStream* s) const { SherpaOnnxDestroyOfflineStream(s); }
};
struct ResultJsonDeleter {
  void operator()(const char* json) const { SherpaOnnxDestroyOfflineStreamResultJson(json); }
};
struct WaveDeleter {
  void operator()(const SherpaOnnxWave* w) const { SherpaOnnxFreeWave(w); }
};

}  // namespace

std::unique_ptr<OfflineAsr> OfflineAsr::create(const OfflineAsrModel& model, QString* error) {
  // The strings live until the call returns; the library copies what it keeps.
  const QByteArray encoder = QFile::encodeName(model.encoder);
  const QByteArray decoder = QFile::encodeName(model.decoder);
  const QByteArray tokens = QFile::encodeName(model.tokens);

  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = 16000;
  config.feat_config.feature_dim = 80;

  auto& m = config.model_config;
  m.whisper.encoder = encoder.constData();
  m.whisper.decoder = decoder.constData();
  m.whisper.language = "";
  m.whisper.task = "";
  m.whisper.tail_paddings = -1;
  m.whisper.enable_token_timestamps = 0;
  m.whisper.enable_segment_timestamps = 0;
  m.tokens = tokens.constData();
  m.num_threads = 2;
  m.debug = 1;
  m.provider = "cpu";
  m.model_type = "whisper";
  m.modeling_unit = "";
  m.bpe_vocab = "";
  m.telespeech_ctc = "";

  config.lm_config.model = "";
  config.lm_config.scale = 1.0f;
  config.decoding_method = "greedy_search";
  config.max_active_paths = 4;
  config.hotwords_file = "";
  config.hotwords_score = 1.5f;
  config.rule_fsts = "";
  config.rule_fars = "";
  config.blank_penalty = 0.0f;
  config.hr.dict_dir = "";
  config.hr.lexicon = "";
  config.hr.rule_fsts = "";

  const SherpaOnnxOfflineRecognizer* recognizer = nullptr;
  QString failure;
  try {
    recognizer = SherpaOnnxCreateOfflineRecognizer(&config);
    if (!recognizer) {
      failure = QStringLiteral("the speech model could not be loaded (encoder %1, decoder %2, tokens %3)")
                    .arg(model.encoder, model.decoder, model.tokens);
    }
  } catch (const std::exception& e) {
    // The runtime throws through the C interface on a damaged model file.
    failure = QStringLiteral("the speech model could not be loaded: %1").arg(QString::fromUtf8(e.what()));
  }
  if (!recognizer) {
    if (error) *error = failure;
    return nullptr;
  }
  return std::unique_ptr<OfflineAsr>(new OfflineAsr(recognizer));
}

OfflineAsr::~OfflineAsr() { SherpaOnnxDestroyOfflineRecognizer(_recognizer); }

QString OfflineAsr::decode(std::span<const float> samples, int sampleRate) const {
  if (samples.size() > size_t(INT32_MAX)) throw std::runtime_error("audio window too long for the speech recogniser");
  std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter> stream(SherpaOnnxCreateOfflineStream(_recognizer));
  if (!stream) throw std::runtime_error("the speech recogniser gave no stream");
  SherpaOnnxAcceptWaveformOffline(stream.get(), sampleRate, samples.data(), static_cast<int32_t>(samples.size()));
  SherpaOnnxDecodeOfflineStream(_recognizer, stream.get());
  std::unique_ptr<const char, ResultJsonDeleter> json(SherpaOnnxGetOfflineStreamResultAsJson(stream.get()));
  if (!json) throw std::runtime_error("the speech recogniser gave no result");

  const auto parsed = nlohmann::json::parse(json.get(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) throw std::runtime_error("the speech recogniser's result is not a JSON object");
  const auto text = parsed.find("text");
  if (text == parsed.end() || !text->is_string()) return {};
  return QString::fromStdString(text->get<std::string>()).trimmed();
}

std::optional<WavAudio> OfflineAsr::readWave(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  std::unique_ptr<const SherpaOnnxWave, WaveDeleter> wave(SherpaOnnxReadWave(name.constData()));
  if (!wave || !wave->samples || wave->num_samples <= 0) return std::nullopt;
  WavAudio audio;
  audio.sampleRate = wave->sample_rate;
  audio.samples = QVector<float>(wave->samples, wave->samples + wave->num_samples);
  return audio;
}

QString OfflineAsr::libraryVersion() { return QString::fromUtf8(SherpaOnnxGetVersionStr()); }

}  // namespace corvelle::app
