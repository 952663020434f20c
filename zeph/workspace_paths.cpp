#include "zeph/workspace_paths.h"

#include <optional>
#include <system_error>

namespace velto::zeph {

namespace {

// The path of `p` below `root`, or nothing when `p` is not inside it. Both are normal paths.
std::optional<std::filesystem::path> below(const std::filesystem::path& root, const std::filesystem::path& p) {
    const auto rel = p.lexically_relative(root);
    if (rel.empty()) return std::nullopt;
    const auto first = *rel.begin();
    if (first == "..") return std::nullopt;
    return rel;
}

}  // namespace

Result<WorkspacePath> resolve_in_workspace(const std::filesystem::path& root, std::string_view name) {
    if (name.empty()) return fail("no path was given");
    if (name.find('\0') != std::string_view::npos) return fail("the path holds a NUL character");

    const std::filesystem::path requested{std::string(name)};
    const auto joined = (requested.is_absolute() ? requested : root / requested).lexically_normal();
    const std::string refused = "the path \"" + std::string(name) + "\" leaves the workspace " + root.string() +
                                "; only paths inside it are allowed";
    if (!below(root, joined)) return fail(refused);

    // Links could lead out of the workspace: resolve what exists and check again.
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(joined, ec);
    if (ec) return fail("the path \"" + std::string(name) + "\" cannot be resolved: " + ec.message());
    real = real.lexically_normal();
    if (real.has_filename() == false && real != real.root_path()) real = real.parent_path();
    const auto rel = below(root, real);
    if (!rel) return fail(refused);

    std::string relative = rel->generic_string();
    while (relative.size() > 1 && relative.back() == '/') relative.pop_back();
    return WorkspacePath{real, relative};
}

}  // namespace velto::zeph
