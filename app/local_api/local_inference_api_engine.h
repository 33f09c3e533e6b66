#pragma once

#include "local_api/local_api_engine.h"

#include <memory>

namespace corvelle::app::local_api {

// The local API's engine over the app's local inference facade.
std::shared_ptr<LocalApiEngine> makeLocalInferenceApiEngine();

}  // namespace corvelle::app::local_api
