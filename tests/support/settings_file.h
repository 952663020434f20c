#pragma once
// The settings file as a fresh start would load it, and a settings save, for tests that check only
// what reached the file; what either had to say about the file is dropped.
#include "state/config.h"
#include "tests/support/settings_file.h"

namespace velto::test {

inline Config saved_config() {
    SettingsNotices ignored;
    return load_config(ignored);
}

inline Status save_config(const Config& config) {
    SettingsNotices ignored;
    return save_config_file(config, ignored);
}

}  // namespace velto::test
