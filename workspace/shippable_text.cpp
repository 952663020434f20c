#include "workspace/shippable_text.h"

#include "common/workspace_file.h"
#include "workspace/shippable.h"

namespace velto {

Result<std::string> read_shippable_text(const std::string& workspace, std::string_view rel_path,
                                        std::size_t max_bytes) {
    // With no workspace a relative path would name a file of the app's own working folder.
    if (workspace.empty()) return fail("no workspace is configured");
    if (!shippable_file(rel_path, 0)) return fail("it may not leave the machine");
    auto file = read_workspace_file(workspace, rel_path, WorkspaceRead{max_bytes, Oversize::Cut, true});
    if (!file) return fail(file.reason);
    if (!shippable_file(rel_path, file.size) || !shippable_file(file.resolved, file.size))
        return fail("it may not leave the machine");
    return std::move(file.bytes);
}

}  // namespace velto
