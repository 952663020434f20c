// The team server's answers as the app's client reads them: any status, any declared character
// set, any body, with the access token placed anywhere in it. Properties: no error holds the
// token; every error is valid UTF-8; a value that parses prints back to itself.
#include "common/utf8.h"
#include "team_client/api.h"
#include "tests/fuzz/fuzz_check.h"

using namespace velto;

namespace {

const std::string kToken = "velto-5ec0de5ec0de5ec0de5ec0de5ec0de00";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    static const long kStatuses[] = {200, 201, 204, 301, 400, 401, 403, 404, 409, 429, 500, 502, 503, 599, 42};
    static const char* const kTypes[] = {"",
                                         "application/json",
                                         "application/json; charset=utf-8",
                                         "text/plain; charset=ISO-8859-1",
                                         "text/html; charset=utf-16",
                                         "text/plain; charset=x-unknown"};
    const long status = kStatuses[fuzz::take_byte(rest) % (sizeof kStatuses / sizeof *kStatuses)];
    const char* type = kTypes[fuzz::take_byte(rest) % (sizeof kTypes / sizeof *kTypes)];
    const std::size_t at = fuzz::take_byte(rest);
    // The token goes where the input says, so echoes of it land in every part of an answer.
    std::string body(rest);
    body.insert(std::min(at, body.size()), kToken);

    for (StatusRule rule : {StatusRule::Any, StatusRule::Success}) {
        auto value = read_answer(status, body, type, rule, kToken);
        if (!value) {
            FUZZ_CHECK(value.error().find(kToken) == std::string::npos);
            FUZZ_CHECK(is_valid_utf8(value.error()));
            continue;
        }
        auto again = parse_json(dump_compact(*value));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *value);
    }
    return 0;
}
