#pragma once
#include "app/dispatcher.h"

namespace velto {

// Every command the page may call, as the page contract declares it, registered into one dispatcher.
void register_all_commands(Dispatcher& dispatcher);

}  // namespace velto
