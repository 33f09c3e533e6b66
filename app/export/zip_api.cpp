#include "export/zip_api.h"

#include "app_services/lazy_library.h"

namespace corvelle::app {

const ZipApi* zipApi(QString* error) {
  struct Outcome {
    ZipApi api;
    bool ok = false;
    QString error;
  };
  static const Outcome* const outcome = []() {
    auto* o = new Outcome;
    o->ok = lazy_library::open(
        "libzip.so.4", lazy_library::describe::zip,
        {CORVELLE_LAZY_ENTRY(o->api, zip_error_init), CORVELLE_LAZY_ENTRY(o->api, zip_source_buffer_create),
         CORVELLE_LAZY_ENTRY(o->api, zip_error_strerror), CORVELLE_LAZY_ENTRY(o->api, zip_open_from_source),
         CORVELLE_LAZY_ENTRY(o->api, zip_source_keep), CORVELLE_LAZY_ENTRY(o->api, zip_source_buffer),
         CORVELLE_LAZY_ENTRY(o->api, zip_discard), CORVELLE_LAZY_ENTRY(o->api, zip_file_add),
         CORVELLE_LAZY_ENTRY(o->api, zip_source_free), CORVELLE_LAZY_ENTRY(o->api, zip_strerror),
         CORVELLE_LAZY_ENTRY(o->api, zip_file_set_external_attributes), CORVELLE_LAZY_ENTRY(o->api, zip_close),
         CORVELLE_LAZY_ENTRY(o->api, zip_source_stat), CORVELLE_LAZY_ENTRY(o->api, zip_source_open),
         CORVELLE_LAZY_ENTRY(o->api, zip_source_read), CORVELLE_LAZY_ENTRY(o->api, zip_source_close)},
        &o->error);
    return o;
  }();
  if (!outcome->ok) {
    if (error) *error = outcome->error;
    return nullptr;
  }
  return &outcome->api;
}

}  // namespace corvelle::app
