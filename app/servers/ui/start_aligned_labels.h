#pragma once

// The helper moved to the shared widgets so that every screen can line its labels up.
#include "widgets/start_aligned_labels.h"
