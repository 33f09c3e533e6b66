#pragma once

#include "notes/transcription/sherpa_c_api.h"

#include <QString>

namespace corvelle::app::sherpa_library {

// The speech library's functions the app calls. The library (and the 27 MB runtime it needs)
// is opened on the first transcription, not with the app, so a start pays nothing for it.
struct Api {
  decltype(&SherpaOnnxGetVersionStr) getVersionStr = nullptr;
  decltype(&SherpaOnnxCreateOfflineRecognizer) createOfflineRecognizer = nullptr;
  decltype(&SherpaOnnxDestroyOfflineRecognizer) destroyOfflineRecognizer = nullptr;
  decltype(&SherpaOnnxCreateOfflineStream) createOfflineStream = nullptr;
  decltype(&SherpaOnnxDestroyOfflineStream) destroyOfflineStream = nullptr;
  decltype(&SherpaOnnxAcceptWaveformOffline) acceptWaveformOffline = nullptr;
  decltype(&SherpaOnnxDecodeOfflineStream) decodeOfflineStream = nullptr;
  decltype(&SherpaOnnxGetOfflineStreamResultAsJson) getOfflineStreamResultAsJson = nullptr;
  decltype(&SherpaOnnxDestroyOfflineStreamResultJson) destroyOfflineStreamResultJson = nullptr;
  decltype(&SherpaOnnxReadWave) readWave = nullptr;
  decltype(&SherpaOnnxFreeWave) freeWave = nullptr;
};

// The file name the library is opened by.
inline constexpr const char* kFileName = "libsherpa-onnx-c-api.so";

// Opens `file` and resolves every function; null with the reason in `error` when the file
// cannot be opened or lacks one of them. A library once opened stays open.
const Api* open(const QString& file, QString* error = nullptr);

// The library file in `folder`, and never one the loader's search would find by name.
const Api* openIn(const QString& folder, QString* error = nullptr);

// The library beside the app's own, opened once per process; later calls return the first
// outcome.
const Api* shared(QString* error = nullptr);

}  // namespace corvelle::app::sherpa_library
