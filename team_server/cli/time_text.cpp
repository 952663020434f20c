/*
 * Turns epoch seconds into UTC text through one shared strftime helper; the display form maps 0 to
 * "never", while the feed form renders 0 as 1970-01-01T00:00:00Z like other times.
 */
#include "team_server/cli/time_text.h"

#include <ctime>

namespace velto::teamserver {
namespace {

std::string formatted(std::uint64_t epoch, const char* format) {
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace

std::string utc_time(std::uint64_t epoch) {
    if (epoch == 0) return "never";
    return formatted(epoch, "%Y-%m-%d %H:%M:%S UTC");
}

std::string rfc3339_time(std::uint64_t epoch) { return formatted(epoch, "%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace velto::teamserver
