/*
 * Fills a table of speech library function pointers by handing symbol names and slot addresses to
 * the lazy_library loader, and gives the table out only when the loader reports success. The two
 * open variants differ just in the loader call they wrap; both go through one template that owns
 * the table while it is filled. The process-wide accessor builds on the folder variant and keeps
 * its first outcome, error text included.
 */
#include "notes/transcription/sherpa_library.h"

#include "app_services/lazy_library.h"
#include "l10n/gen/app_localizations.h"

#include <memory>

namespace corvelle::app::sherpa_library {

namespace {

QString describe(const QString& reason) { return AppLocalizations::current().mediaLoadSpeechRecognition(reason); }

struct Outcome {
  const Api* api = nullptr;
  QString error;
};

// The cast drops all type checking, so the symbol name listed beside a slot must belong to that
// same function.
template <typename Fn>
void** slot(Fn& fn) {
  return reinterpret_cast<void**>(&fn);
}

// A new table filled by `opener` from the entries of every function, or null.
template <typename Opener>
const Api* openWith(Opener opener) {
  auto api = std::make_unique<Api>();
  Api& a = *api;
  const bool ok = opener({{"SherpaOnnxGetVersionStr", slot(a.getVersionStr)},
                          {"SherpaOnnxCreateOfflineRecognizer", slot(a.createOfflineRecognizer)},
                          {"SherpaOnnxDestroyOfflineRecognizer", slot(a.destroyOfflineRecognizer)},
                          {"SherpaOnnxCreateOfflineStream", slot(a.createOfflineStream)},
                          {"SherpaOnnxDestroyOfflineStream", slot(a.destroyOfflineStream)},
                          {"SherpaOnnxAcceptWaveformOffline", slot(a.acceptWaveformOffline)},
                          {"SherpaOnnxDecodeOfflineStream", slot(a.decodeOfflineStream)},
                          {"SherpaOnnxGetOfflineStreamResultAsJson", slot(a.getOfflineStreamResultAsJson)},
                          {"SherpaOnnxDestroyOfflineStreamResultJson", slot(a.destroyOfflineStreamResultJson)},
                          {"SherpaOnnxReadWave", slot(a.readWave)},
                          {"SherpaOnnxFreeWave", slot(a.freeWave)}});
  // On success the table leaves the unique_ptr and is not freed here again; on failure it is
  // destroyed, so a half-filled one cannot escape.
  return ok ? api.release() : nullptr;
}

}  // namespace

const Api* open(const QString& file, QString* error) {
  return openWith([&](std::initializer_list<lazy_library::Entry> entries) {
    return lazy_library::open(file, describe, entries, error);
  });
}

const Api* openIn(const QString& folder, QString* error) {
  return openWith([&](std::initializer_list<lazy_library::Entry> entries) {
    return lazy_library::openIn(folder, kFileName, describe, entries, error);
  });
}

const Api* shared(QString* error) {
  // A failure is remembered as well: a library put in place later is not picked up until the
  // process restarts.
  static const Outcome outcome = []() {
    Outcome o;
    o.api = openIn(lazy_library::appFolder(), &o.error);
    return o;
  }();
  if (!outcome.api && error) *error = outcome.error;
  return outcome.api;
}

}  // namespace corvelle::app::sherpa_library
