#pragma once

// The part of the sherpa-onnx C interface (library version 1.13.8) that the app calls: the
// offline recogniser, its streams and the WAV reader. The prebuilt package ships no header, so
// the records are declared here from the library's documented interface. Their layouts must be
// the library's byte for byte; tests/app/notes checks them against the library itself.
// Every pointer field is a UTF-8 string owned by the caller; the library copies what it keeps.

#include <cstdint>

extern "C" {

struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

// One path per model family; the recogniser runs the family whose files are set.
struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};

struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};

struct SherpaOnnxOfflineDolphinModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};

struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineMedAsrCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};

struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};

struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
};

// The family records in the library's order, with the shared settings after the first five.
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
};

struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;  // no longer read; kept for the layout
  const char* lexicon;
  const char* rule_fsts;
};

struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
};

// Mono samples in [-1, 1], owned by the library until SherpaOnnxFreeWave.
struct SherpaOnnxWave {
  const float* samples;
  int32_t sample_rate;
  int32_t num_samples;
};

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

// The version the loaded library reports, e.g. "1.13.8"; owned by the library.
const char* SherpaOnnxGetVersionStr(void);

// Null when the configuration is invalid (a missing file, an unknown setting).
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);

const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate, const float* samples,
                                     int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);

// The stream's result as a JSON object with at least "text"; free with the matching call.
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

// Null when the file is missing or not a WAV file the library reads.
const SherpaOnnxWave* SherpaOnnxReadWave(const char* filename);
void SherpaOnnxFreeWave(const SherpaOnnxWave* wave);

}  // extern "C"
