#pragma once
// What a tree of git cannot hold about the workspace, kept beside it in a small record: permission
// bits other than 644/755, the user's empty folders, and the things not covered (ignored files
// too large, folders ignored as a whole, nested repositories, special files) with a fingerprint
// that tells whether they changed. Paths are bytes, as on disk. Plain values; thread-compatible.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

enum class Uncovered : char {
    IgnoredFile = 'f',    // ignored, larger than a covered ignored file may be (or past the budget)
    LargeFile = 'b',      // larger than any file a snapshot covers
    SpecialFile = 's',    // a FIFO, socket or device
    IgnoredFolder = 'i',  // a folder ignored as a whole (node_modules/)
    NestedRepo = 'n',     // a submodule or another repository inside the workspace
};

struct UncoveredItem {
    Uncovered kind = Uncovered::IgnoredFile;
    // A fingerprint of its state; empty when it could not be taken (too many files to look at).
    std::string digest;
};

struct StateRecord {
    std::map<std::string, unsigned> file_perms;     // files whose bits are not 0644 / 0755
    std::map<std::string, unsigned> folder_perms;   // folders with content whose bits are not 0755
    std::map<std::string, unsigned> empty_folders;  // every empty folder, with its bits
    std::map<std::string, UncoveredItem> uncovered;

    bool operator==(const StateRecord&) const = default;
};

bool operator==(const UncoveredItem& a, const UncoveredItem& b);

// The bits a file gets back when the record names none: what git's tree says.
inline unsigned default_file_perms(bool executable) { return executable ? 0755u : 0644u; }
inline constexpr unsigned kDefaultFolderPerms = 0755;

std::string encode_record(const StateRecord& record);
// Nothing when the text is not a record.
std::optional<StateRecord> decode_record(std::string_view text);

// How an uncovered item is named in a sentence or a list: its path, with "/" after a folder.
std::string uncovered_name(const std::string& path, const UncoveredItem& item);

// The uncovered items that differ between two records (changed, appeared, went, or could not be
// checked), by name, in path order.
std::vector<std::string> uncovered_changes(const StateRecord& then, const StateRecord& now);

// A small stable fingerprint of bytes (not for security: it tells changes apart).
class Fingerprint {
public:
    void add(std::string_view bytes);
    void add_number(unsigned long long n);
    std::string hex() const;

private:
    unsigned long long a_ = 14695981039346656037ull;
    unsigned long long b_ = 0x9e3779b97f4a7c15ull;
};

}  // namespace velto
