#pragma once
// What zeph reads from its settings file (HOME/.zeph/settings.json): the permission policy, the
// gateway address, the model and the limits of its work. A value; read afresh for every turn.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "zeph/policy.h"

namespace velto::zeph {

// Every limit of zeph's work. The settings file may lower or raise each one.
struct Limits {
    using ms = std::chrono::milliseconds;
    // Model requests per turn before zeph stops.
    int max_steps = 24;
    // A shell command is stopped after this long.
    ms command_timeout{120'000};
    // Output of a command kept for the model, per stream.
    std::size_t command_output_bytes = 32 * 1024;
    // A command that writes more than this in all is stopped as a flood.
    std::size_t command_flood_bytes = 16 * 1024 * 1024;
    // A file larger than this is shown to the model cut.
    std::size_t read_bytes = 256 * 1024;
    // Larger prompts are refused rather than sent.
    std::size_t prompt_bytes = 512 * 1024;
    // The gateway may stay silent this long within an answer.
    ms gateway_idle{120'000};
    // One model request may take at most this long in all.
    ms gateway_total{600'000};
};

struct Settings {
    Policy policy = Policy::read_only("");
    std::string gateway_url;
    // The model the file names; empty: the one zeph was started with (ZEPH_MODEL or the build's).
    std::string model;
    Limits limits;
};

std::filesystem::path settings_path();

// The gateway of the build, used when the settings file names none.
std::string default_gateway_url();

// Never fails: a missing, unreadable or broken file, or one that is not a JSON object, gives the
// built-in gateway, the default limits and a policy that allows nothing but reading.
Settings load_settings();

}  // namespace velto::zeph
