#pragma once
// A file of records kept on the machine: one compact JSON object a line, oldest first, the newest
// ones kept within a count and a size, cut at whole records. A line that does not read (a write a
// crash tore) is skipped on its own. The file is the owner's alone and never reached through a
// link; a record is added at its end while it fits, and the file is replaced in one step when the
// oldest go. Stateless; callers that share a file keep their writes apart themselves.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velto {

struct RecordBounds {
    std::size_t max_records;
    std::size_t max_bytes;  // of the whole file, line feeds included
};

// Every record that reads, oldest first; nothing when the file is missing or is not a regular
// file. At most `bounds.max_bytes` of the file are read (a longer file is cut there: its last
// record, torn by the cut, is skipped).
std::vector<Json> read_records(const std::filesystem::path& path, const RecordBounds& bounds);

// The newest of `records` that fit the bounds, as they would be written: a record too large for
// the file on its own is not kept.
std::vector<Json> newest_within(std::vector<Json> records, const RecordBounds& bounds);

// Replaces the file with the newest of `records` that fit (its folder made private to its owner).
Status write_records(const std::filesystem::path& path, const std::vector<Json>& records, const RecordBounds& bounds);

// Adds `record` after the file's records, dropping the oldest past the bounds. Flushed to the
// disk before it returns.
Status append_record(const std::filesystem::path& path, Json record, const RecordBounds& bounds);

}  // namespace velto
