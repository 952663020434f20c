#include "workspace/git.h"

#include <filesystem>

#include "common/utf8.h"
#include "platform/process.h"

namespace velto {

Result<GitOutput> run_git(const std::string& workspace, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"-C", workspace};
    spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()),
                     std::make_move_iterator(args.end()));
    auto run = platform::run_capture(std::move(spec));
    if (!run) return fail(run.error());
    return GitOutput{run->status, trim(lossy_utf8(run->out)), trim(lossy_utf8(run->err))};
}

bool is_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool has_own_repository(const std::string& workspace) {
    if (workspace.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(workspace) / ".git", ec);
}

}  // namespace velto
