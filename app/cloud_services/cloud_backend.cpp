/*
 * Holds the installed back end in one process-wide pointer, null until it is set.
 */
#include "cloud_services/cloud_backend.h"
#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {
CloudBackend*& backendStorage() {
  static CloudBackend* b = nullptr;
  return b;
}
}  // namespace

// Still runs callFunction, so its failure reaches the caller before any empty map.
QCoro::Task<QVariantMap> CloudBackend::callFunctionForData(QString name, QVariantMap payload) {
  co_await callFunction(name, payload);
  co_return QVariantMap{};
}

CloudBackend* CloudBackend::instance() { return backendStorage(); }
void CloudBackend::setInstance(CloudBackend* backend) { backendStorage() = backend; }

}  // namespace corvelle::app
