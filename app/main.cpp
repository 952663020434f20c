// Entry point. Until the window shell lands this loads the settings and reports them.
#include <cstdio>

#include "state/config.h"

int main() {
    const velto::Config config = velto::load_config();
    std::printf("VELTO 1.4.5 — settings loaded from %s (endpoint %s)\n",
                velto::config_path().c_str(),
                config.endpoint_url.empty() ? "(none)" : config.endpoint_url.c_str());
    return 0;
}
