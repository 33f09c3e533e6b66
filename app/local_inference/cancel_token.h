#pragma once

// Moved below the servers and cloud providers, which end their requests with it.
#include "app_services/cancel_token.h"
