/*
 * Turns a StateRecord into bytes and back, compares the uncovered items of two records, and
 * computes fingerprints. Encoder and decoder share one entry layout and must change together.
 * Decoding is all or nothing: one malformed entry rejects the whole text.
 */
#include "snapshots/state_record.h"

#include <cstdio>
#include <set>
#include <vector>

#include "common/utf8.h"

namespace velto {
namespace {

constexpr std::string_view kHeader = "velto-record 1\n";

std::string octal(unsigned bits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", bits & 07777u);
    return buf;
}

}  // namespace

// Two empty digests are equal here, although uncovered_changes reports such a pair as changed.
bool operator==(const UncoveredItem& a, const UncoveredItem& b) { return a.kind == b.kind && a.digest == b.digest; }

// Each entry: a tag and its fields, a tab, the path's bytes, a NUL.
std::string encode_record(const StateRecord& record) {
    // The maps iterate in path order, so equal records encode to equal bytes. A file "a.sh" with
    // bits 0700 becomes "m 700", a tab, "a.sh" and a NUL.
    std::string out(kHeader);
    auto put = [&](const std::string& fields, const std::string& path) {
        out += fields;
        out += '\t';
        out += path;
        out += '\0';
    };
    for (const auto& [path, bits] : record.file_perms) put("m " + octal(bits), path);
    for (const auto& [path, bits] : record.folder_perms) put("d " + octal(bits), path);
    for (const auto& [path, bits] : record.empty_folders) put("e " + octal(bits), path);
    // The "-" stands in for an empty digest, since the decoder refuses an entry whose digest field
    // has no characters.
    for (const auto& [path, item] : record.uncovered)
        put(std::string("u ") + static_cast<char>(item.kind) + " " + (item.digest.empty() ? "-" : item.digest), path);
    return out;
}

std::optional<StateRecord> decode_record(std::string_view text) {
    if (!text.starts_with(kHeader)) return std::nullopt;
    text.remove_prefix(kHeader.size());
    StateRecord record;
    while (!text.empty()) {
        const auto tab = text.find('\t');
        const auto end = text.find('\0');
        // A tab beyond the NUL belongs to a later entry, so this one has no fields. Tabs inside a
        // path do no harm: the first tab ends the fields.
        if (tab == std::string_view::npos || end == std::string_view::npos || tab > end) return std::nullopt;
        const std::string fields(text.substr(0, tab));
        std::string path(text.substr(tab + 1, end - tab - 1));
        text.remove_prefix(end + 1);
        if (fields.size() < 3 || fields[1] != ' ') return std::nullopt;
        const std::string rest = fields.substr(2);
        if (fields[0] == 'u') {
            if (rest.size() < 3 || rest[1] != ' ') return std::nullopt;
            const char kind = rest[0];
            if (kind != 'f' && kind != 'b' && kind != 's' && kind != 'i' && kind != 'n') return std::nullopt;
            const std::string digest = rest.substr(2);
            record.uncovered[std::move(path)] =
                UncoveredItem{static_cast<Uncovered>(kind), digest == "-" ? "" : digest};
            continue;
        }
        // Reads octal digit by digit: "755" goes 7, 61, 493, which is 0755. Overlong input wraps
        // as unsigned, and the mask below keeps the last four digits.
        unsigned bits = 0;
        for (const char c : rest) {
            if (c < '0' || c > '7') return std::nullopt;
            bits = bits * 8 + static_cast<unsigned>(c - '0');
        }
        if (fields[0] == 'm') record.file_perms[std::move(path)] = bits & 07777u;
        else if (fields[0] == 'd') record.folder_perms[std::move(path)] = bits & 07777u;
        else if (fields[0] == 'e') record.empty_folders[std::move(path)] = bits & 07777u;
        else return std::nullopt;
    }
    return record;
}

std::string uncovered_name(const std::string& path, const UncoveredItem& item) {
    const bool folder = item.kind == Uncovered::IgnoredFolder || item.kind == Uncovered::NestedRepo;
    return lossy_utf8(path) + (folder ? "/" : "");
}

std::vector<std::string> uncovered_changes(const StateRecord& then, const StateRecord& now) {
    std::vector<std::string> out;
    std::set<std::string> paths;
    for (const auto& kv : then.uncovered) paths.insert(kv.first);
    for (const auto& kv : now.uncovered) paths.insert(kv.first);
    for (const auto& path : paths) {
        const auto a = then.uncovered.find(path);
        const auto b = now.uncovered.find(path);
        // An item counts as unchanged only when both records have it with the same kind and a
        // digest that was really taken; an empty digest proves nothing.
        const bool same = a != then.uncovered.end() && b != now.uncovered.end() && a->second == b->second &&
                          !a->second.digest.empty();
        // The older item decides the name when there is one, so a nested repository replaced by a
        // large file is still listed with its "/".
        if (!same) out.push_back(uncovered_name(path, a != then.uncovered.end() ? a->second : b->second));
    }
    return out;
}

void Fingerprint::add(std::string_view bytes) {
    for (const unsigned char c : bytes) {
        a_ = (a_ ^ c) * 1099511628211ull;
        b_ = (b_ + c + (b_ << 6) + (b_ >> 2)) ^ 0x632be59bd9b4e019ull;
    }
    a_ = (a_ ^ 0xff) * 1099511628211ull;  // keeps "ab"+"c" apart from "a"+"bc"
}

// Goes through add as decimal text and so gets its own end mark: 1 then 23 differs from 12 then 3.
void Fingerprint::add_number(unsigned long long n) { add(std::to_string(n)); }

std::string Fingerprint::hex() const {
    // Both halves are padded to 16 digits, so the result has a fixed 32 characters, and with the
    // final NUL it fits the buffer.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", a_, b_);
    return buf;
}

}  // namespace velto
