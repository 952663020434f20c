#pragma once
// Text file reads and writes the agent asks of the client, confined to the workspace folder.
// Free functions; thread-safe as far as the file system is.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"

namespace velto {

// Why a file request was refused; each maps to its own JSON-RPC error code.
enum class FileFault { Refused, NotFound, Failed };

struct FileError {
    FileFault fault;
    std::string text;
};

template <class T>
using FileResult = std::variant<T, FileError>;

// Larger files are refused rather than held in memory and sent whole.
inline constexpr std::uintmax_t kMaxAgentFileBytes = 16u << 20;

// Reads a UTF-8 text file at the absolute `path` through the safe workspace reader: a regular
// file that resolves inside the workspace folder (links followed only while they stay inside). `line` (1-based) and
// `limit` select a run of lines.
FileResult<std::string> read_workspace_text(const std::string& workspace, const std::string& path,
                                            std::optional<std::uint64_t> line, std::optional<std::uint64_t> limit);

// Replaces (or creates) the file at the absolute `path` inside the workspace folder with `content`,
// creating missing folders inside the workspace. The last component is never followed as a link.
FileResult<std::monostate> write_workspace_text(const std::string& workspace, const std::string& path,
                                                const std::string& content);

}  // namespace velto
