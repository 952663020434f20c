#pragma once
// One scan of the workspace: walk it, replace the manifest file, say in one line what changed.
// Runs on the work loop's thread, the manifest file's only reader and writer.
#include <string>
#include <vector>

#include "common/result.h"

namespace velto {

struct ScanResult {
    std::string summary;
    // Changed files that pass shippable_file: at most 50 on a first scan, 20 afterwards.
    std::vector<std::string> paths;
};

// The only error is a failed manifest write.
Result<ScanResult> scan_workspace(const std::string& workspace);

}  // namespace velto
