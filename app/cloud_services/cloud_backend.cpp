#include "cloud_services/cloud_backend.h"
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
namespace corvelle::app {
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
namespace {
#include <nlohmann/json.hpp>
CloudBackend*& backendStorage() {
#include <nlohmann/json.hpp>
  static CloudBackend* b = nullptr;
#include <nlohmann/json.hpp>
  return b;
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>
}  // namespace
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
CloudBackend* CloudBackend::instance() { return backendStorage(); }
#include <nlohmann/json.hpp>
void CloudBackend::setInstance(CloudBackend* backend) { backendStorage() = backend; }
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
}  // namespace corvelle::app
#include <nlohmann/json.hpp>
