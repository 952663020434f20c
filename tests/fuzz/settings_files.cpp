// The settings file (app.json) and the run-state file (state.json), as a hand or a tool may
// leave them. Properties: a text that reads as a record, written back and read again, gives the
// same record; a text that does not read is refused with a short sentence that quotes none of it.
#include "common/utf8.h"
#include "state/app_state.h"
#include "state/config.h"
#include "tests/fuzz/fuzz_check.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    auto config = read_config_text(text);
    if (config) {
        const std::string written = dump_pretty(config_to_json(*config));
        auto again = read_config_text(written);
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(*again == *config);
        FUZZ_CHECK(parse_config(text) == *config);
    } else {
        FUZZ_CHECK(is_valid_utf8(config.error()));
        FUZZ_CHECK(config.error().size() < 120);
        FUZZ_CHECK(!parse_config(text));
    }

    auto state = parse_app_state(text);
    if (state) {
        auto again = parse_app_state(app_state_text(*state));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *state);
    }
    return 0;
}
