/*
 * Holds one process-wide callback and passes it each install step reported; with none set, a
 * report does nothing.
 */
#include "update/install_steps.h"

namespace velto {
namespace {

std::function<void(InstallStep)>& hook() {
    static std::function<void(InstallStep)> h;
    return h;
}

}  // namespace

void set_install_step_hook(std::function<void(InstallStep)> h) { hook() = std::move(h); }

void install_step_reached(InstallStep step) {
    if (const auto& h = hook()) h(step);
}

}  // namespace velto
