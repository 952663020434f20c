#include "app/command_table.h"

#include "app/small_commands.h"
#include "server/link.h"
#include "supervisor/backend.h"
#include "workspace/reset.h"

namespace velto {

void register_all_commands(Dispatcher& dispatcher) {
    register_small_commands(dispatcher);
    register_supervisor_commands(dispatcher);
    register_workspace_commands(dispatcher);
    register_link_commands(dispatcher);
}

}  // namespace velto
