/*
 * Runs a Whisper model through the sherpa-onnx C interface. Creation opens the shared library,
 * inspects the encoder's metadata and the tokens file with the parsers here, and only then hands
 * the configuration over. Decoding makes a fresh stream per call, feeds it the samples, runs the
 * recogniser and picks the text out of the JSON result. Streams, results and waves sit in
 * unique_ptrs whose deleters call the library's own release functions; the recogniser is released
 * by the destructor, so it must outlive every decode on it.
 */
#include "notes/transcription/offline_asr.h"

#include "notes/transcription/sherpa_library.h"

#include <nlohmann/json.hpp>

#include <QDebug>
#include <QFile>
#include <QHash>
#include <QRegularExpression>

#include <stdexcept>

namespace corvelle::app {

namespace {

// Only reached once the library is open: every native object below came from it.
const sherpa_library::Api& api() { return *sherpa_library::shared(); }

struct StreamDeleter {
  void operator()(const SherpaOnnxOfflineStream* s) const { api().destroyOfflineStream(s); }
};
struct ResultJsonDeleter {
  void operator()(const char* json) const { api().destroyOfflineStreamResultJson(json); }
};
struct WaveDeleter {
  void operator()(const SherpaOnnxWave* w) const { api().freeWave(w); }
};

// The library ends the whole process (not just the call) on a few damaged files that still
// load: an encoder without the Whisper metadata it reads, a tokens line it cannot split. Those
// are checked here first, so a bad download fails like any other model error.

// Reads one base-128 number of the protobuf wire format.
bool readVarint(QFile& file, quint64* value) {
  *value = 0;
  // Seven bits per byte, lowest group first, and the high bit says that more follow: AC 02 gives
  // 0x2C + (2 << 7) = 300. Ten bytes without a last one fail, as does the end of the file.
  for (int shift = 0; shift < 64; shift += 7) {
    char c;
    if (!file.getChar(&c)) return false;
    *value |= quint64(uchar(c) & 0x7F) << shift;
    if (!(uchar(c) & 0x80)) return true;
  }
  return false;
}

// The key/value pairs of an ONNX model's metadata (ModelProto field 14), skipping the graph and
// everything else without reading it. None when the file is not a readable model.
std::optional<QHash<QByteArray, QByteArray>> onnxMetadata(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QHash<QByteArray, QByteArray> props;
  quint64 tag = 0;
  while (!file.atEnd()) {
    if (!readVarint(file, &tag)) return std::nullopt;
    quint64 skip = 0;
    // The low three bits of a tag are the wire type and the rest is the field number, so the
    // metadata field, 14 with type 2, has the tag (14 << 3) | 2 = 114.
    switch (tag & 7) {
      case 0:
        if (!readVarint(file, &skip)) return std::nullopt;
        // Reading the number has already moved past it, so the seek below must not run.
        continue;
      case 1:
        skip = 8;
        break;
      case 5:
        skip = 4;
        break;
      case 2:
        if (!readVarint(file, &skip)) return std::nullopt;
        // Checked before the casts to qint64 below, so a damaged length can neither turn negative
        // nor ask for more than the file holds.
        if (skip > quint64(file.size() - file.pos())) return std::nullopt;
        if ((tag >> 3) == 14) {
          const QByteArray entry = file.read(qint64(skip));
          QByteArray key, value;
          // An entry is itself a small message, field 1 the key and field 2 the value. For 0A 06
          // "n_mels" 12 02 "80", 0A >> 3 = 1 stores six bytes as the key, then 12 >> 3 = 2 stores
          // two bytes as the value, and the loop ends at offset 12.
          for (qint64 at = 0; at < entry.size();) {
            const quint8 fieldTag = quint8(entry[at++]);
            if ((fieldTag & 7) != 2 || at >= entry.size()) return std::nullopt;
            quint64 length = 0;
            int shift = 0;
            // The length may take at most five bytes, as shift reaches 35 after the fifth.
            while (at < entry.size() && shift < 35) {
              const uchar c = uchar(entry[at++]);
              length |= quint64(c & 0x7F) << shift;
              shift += 7;
              if (!(c & 0x80)) break;
            }
            if (length > quint64(entry.size() - at)) return std::nullopt;
            (fieldTag >> 3 == 1 ? key : value) = entry.mid(at, qint64(length));
            at += qint64(length);
          }
          // A repeated key keeps its last value.
          props.insert(key, value);
          continue;
        }
        break;
      default:
        // The remaining wire types carry no length to skip by, so the walk cannot go on.
        return std::nullopt;
    }
    if (!file.seek(file.pos() + qint64(skip))) return std::nullopt;
  }
  return props;
}

// Returns the first problem found, worded to follow the file names in create's error, or an empty
// string when there is none.
QString whisperEncoderProblem(const QString& encoder) {
  const auto meta = onnxMetadata(encoder);
  // Not a model at all: the library says so itself, without ending the process.
  if (!meta) return {};
  // Accepts "1,2,3" and also a trailing comma as in "1,2,", but not an empty string, so a missing
  // key fails the match too.
  static const QRegularExpression integers(QStringLiteral("^\\s*-?\\d+\\s*(,\\s*-?\\d+\\s*)*,?$"));
  for (const char* key : {"n_mels", "n_text_layer", "n_text_ctx", "n_text_state", "n_vocab", "sot", "eot", "blank_id",
                          "translate", "transcribe", "is_multilingual", "no_timestamps", "no_speech"}) {
    const QByteArray value = meta->value(key);
    // Zero has to pass: is_multilingual is 0 for a model without language lists.
    if (value.isEmpty() || std::atoi(value.constData()) < 0)
      return QStringLiteral("its metadata lacks \"%1\"").arg(key);
  }
  if (!integers.match(QString::fromUtf8(meta->value("sot_sequence"))).hasMatch()) {
    return QStringLiteral("its metadata lacks \"sot_sequence\"");
  }
  if (std::atoi(meta->value("is_multilingual").constData()) != 0) {
    const QByteArray tokens = meta->value("all_language_tokens");
    const QByteArray codes = meta->value("all_language_codes");
    // The two lists are matched by count. A trailing comma adds an empty piece, "1,2," splitting
    // into three, so both lists must end the same way.
    if (!integers.match(QString::fromUtf8(tokens)).hasMatch() || codes.isEmpty() ||
        tokens.split(',').size() != codes.split(',').size()) {
      return QStringLiteral("its metadata lacks the language lists");
    }
  }
  return {};
}

// Each line: a token and its id, or an id alone.
QString tokensProblem(const QString& tokens) {
  QFile file(tokens);
  // A file that cannot be opened is not reported here; create goes on and leaves it to the
  // library.
  if (!file.open(QIODevice::ReadOnly)) return {};
  // Nine digits keep the id within 32 bits: 999999999 is below 2147483647.
  static const QRegularExpression id(QStringLiteral("^[+-]?\\d{1,9}$"));
  int lineNumber = 0;
  while (!file.atEnd()) {
    ++lineNumber;
    // Runs of whitespace collapse to one space first, so a tab also separates the two fields, and
    // a blank line gives a single empty field, which passes.
    const QList<QByteArray> fields = file.readLine().simplified().split(' ');
    if (fields.size() > 2 || (fields.size() == 2 && !id.match(QString::fromLatin1(fields[1])).hasMatch())) {
      return QStringLiteral("line %1 of the tokens file is not a token and its id").arg(lineNumber);
    }
  }
  return {};
}

}  // namespace

std::unique_ptr<OfflineAsr> OfflineAsr::create(const OfflineAsrModel& model, QString* error) {
  QString loadError;
  const auto* library = sherpa_library::shared(&loadError);
  if (!library) {
    if (error) *error = loadError;
    return nullptr;
  }
  // The strings live until the call returns; the library copies what it keeps.
  const QByteArray encoder = QFile::encodeName(model.encoder);
  const QByteArray decoder = QFile::encodeName(model.decoder);
  const QByteArray tokens = QFile::encodeName(model.tokens);

  // The braces zero the whole record, so the model families not set below hold null pointers and
  // zeros rather than stack garbage.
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

  // This must come before createOfflineRecognizer, as the process could not report the error
  // afterwards. The tokens file is read only when the encoder passed.
  QString problem = whisperEncoderProblem(model.encoder);
  if (problem.isEmpty()) problem = tokensProblem(model.tokens);
  if (!problem.isEmpty()) {
    if (error) {
      *error = QStringLiteral("the speech model could not be loaded (encoder %1, tokens %2): %3")
                   .arg(model.encoder, model.tokens, problem);
    }
    return nullptr;
  }

  // Declared outside the try so that one null test below covers both a refused configuration and a
  // throw.
  const SherpaOnnxOfflineRecognizer* recognizer = nullptr;
  QString failure;
  try {
    recognizer = library->createOfflineRecognizer(&config);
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
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<OfflineAsr>(new OfflineAsr(recognizer));
}

OfflineAsr::~OfflineAsr() { api().destroyOfflineRecognizer(_recognizer); }

QString OfflineAsr::decode(std::span<const float> samples, int sampleRate) const {
  // The library takes the count as int32_t, so a longer window would be cut or turn negative in
  // the cast below.
  if (samples.size() > size_t(INT32_MAX)) throw std::runtime_error("audio window too long for the speech recogniser");
  const auto& lib = api();
  std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter> stream(lib.createOfflineStream(_recognizer));
  if (!stream) throw std::runtime_error("the speech recogniser gave no stream");
  lib.acceptWaveformOffline(stream.get(), sampleRate, samples.data(), static_cast<int32_t>(samples.size()));
  lib.decodeOfflineStream(_recognizer, stream.get());
  // Declared after the stream, so it is destroyed first, while the stream it came from still
  // exists.
  std::unique_ptr<const char, ResultJsonDeleter> json(lib.getOfflineStreamResultAsJson(stream.get()));
  if (!json) throw std::runtime_error("the speech recogniser gave no result");

  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // ends in the throw below.
  const auto parsed = nlohmann::json::parse(json.get(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) throw std::runtime_error("the speech recogniser's result is not a JSON object");
  const auto text = parsed.find("text");
  // A result without a text string reads as silence, not as an error.
  if (text == parsed.end() || !text->is_string()) return {};
  return QString::fromStdString(text->get<std::string>()).trimmed();
}

std::optional<WavAudio> OfflineAsr::readWave(const QString& path) {
  const auto* library = sherpa_library::shared();
  if (!library) return std::nullopt;
  const QByteArray name = QFile::encodeName(path);
  std::unique_ptr<const SherpaOnnxWave, WaveDeleter> wave(library->readWave(name.constData()));
  if (!wave || !wave->samples || wave->num_samples <= 0) return std::nullopt;
  WavAudio audio;
  audio.sampleRate = wave->sample_rate;
  // Copies the samples, since the library's buffer is freed when wave goes out of scope. The test
  // above guarantees a non-null, non-empty range.
  audio.samples = QVector<float>(wave->samples, wave->samples + wave->num_samples);
  return audio;
}

QString OfflineAsr::libraryVersion() {
  const auto* library = sherpa_library::shared();
  // An empty string means that the library could not be opened.
  return library ? QString::fromUtf8(library->getVersionStr()) : QString();
}

}  // namespace corvelle::app
