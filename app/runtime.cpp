#include "app/runtime.h"

#include "app/exit_hook.h"

namespace velto {

Runtime::Runtime(Config config, Timing timing, platform::Desktop& desktop)
    : timing_(timing), desktop_(desktop), state_(std::move(config)) {}

Runtime::~Runtime() { shut_down(); }

void Runtime::shut_down() {
    // Nothing new starts and every task sees its stop; then the supervisor ends, then the tasks
    // are joined (a command may be waiting for the supervisor).
    executor_.request_stop();
    run_exit_hook(state_);
    executor_.stop();
    // A command that was switching the agent on meanwhile has started it again.
    run_exit_hook(state_);
}

}  // namespace velto
