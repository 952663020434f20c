/*
 * Finds the agent program by listing candidate paths in order of preference and taking the first
 * that is a regular file. Nothing is cached, so each call looks at the disk again.
 */
#include "agent/zeph_binary.h"

#include <system_error>

#include "common/build_settings.h"

namespace velto {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> executable_dir() {
    std::error_code ec;
    // The kernel's link to the running executable, which depends neither on the current folder nor
    // on how the program was called.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::vector<fs::path> zeph_candidates(const std::optional<fs::path>& exe_dir,
                                      const std::optional<fs::path>& resource_dir, const fs::path& fallback) {
    std::vector<fs::path> out;
    if (exe_dir) out.push_back(*exe_dir / "zeph");
    if (resource_dir) {
        out.push_back(*resource_dir / "zeph");
        out.push_back(*resource_dir / "binaries" / "zeph");
    }
    if (!fallback.empty()) out.push_back(fallback);
    return out;
}

Result<fs::path> first_program(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        std::error_code ec;
        // With an error code given, a candidate that is missing or cannot be examined is passed
        // over instead of throwing.
        if (!c.empty() && fs::is_regular_file(c, ec)) return c;
    }
    return fail("zeph binary not found (bundled or repo fallback)");
}

Result<fs::path> zeph_binary_path(AppHandle& app) {
    return first_program(zeph_candidates(executable_dir(), app.resource_dir(), fs::path(VELTO_ZEPH_FALLBACK)));
}

}  // namespace velto
