#pragma once
// The state every command and the work supervisor share. Created once at start.
// Lock order: `backend` may be held while taking `config` or `pid_slot`, never the other way.
#include <memory>
#include <optional>
#include <string>

#include "common/locked.h"
#include "common/pid_slot.h"
#include "core/backend_handle.h"
#include "state/config.h"

namespace velto {

struct SharedState {
    explicit SharedState(Config initial) : config(std::make_shared<Locked<Config>>(std::move(initial))) {}

    std::shared_ptr<Locked<Config>> config;
    std::shared_ptr<Locked<std::string>> failed_prompt = std::make_shared<Locked<std::string>>();
    std::shared_ptr<PidSlot> pid_slot = std::make_shared<PidSlot>();
    Locked<std::optional<BackendHandle>> backend;
};

}  // namespace velto
