#pragma once
// The update check that runs at start and at every mode switch.
#include "app/app_handle.h"

namespace velto {

// Runs on the app's asynchronous runner; silent when no feed is configured.
void update_at_startup(AppHandle& app);

}  // namespace velto
