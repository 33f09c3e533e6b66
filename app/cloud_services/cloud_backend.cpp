#include "cloud_services/cloud_backend.h"
#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {
CloudBackend*& backendStorage() {
  static CloudBackend* b = nullptr;
  return b;
}
}  // namespace

CloudBackend* CloudBackend::instance() { return backendStorage(); }
void CloudBackend::setInstance(CloudBackend* backend) { backendStorage() = backend; }

}  // namespace corvelle::app
