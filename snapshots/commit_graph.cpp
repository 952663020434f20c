/*
 * Answers whether git's commit-graph files list a given commit, reading them directly. The
 * constructor opens the single graph and the layers and keeps each descriptor with the offsets of
 * two chunks; names() turns the hex id into bytes and searches the files in turn with pread,
 * loading none whole. Doubt answers yes: one graph that cannot be used sets unreadable_, which
 * makes names() return true for every id, and a failed read during a search also counts as a
 * match.
 */
#include "snapshots/commit_graph.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velto {
namespace {

constexpr std::uint32_t kSignature = 0x43475048;    // "CGPH"
constexpr std::uint32_t kFanoutChunk = 0x4f494446;  // "OIDF"
constexpr std::uint32_t kIdsChunk = 0x4f49444c;     // "OIDL"
constexpr unsigned kMostChunks = 64;

// Most significant byte first: 00 00 01 02 gives 258. `n` may be at most 8, or the top bytes are
// shifted out.
std::uint64_t big_endian(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Fills the whole buffer or fails: a read that gives 3 of 8 bytes is followed by one for 5 at 3
// bytes further on, and meeting the end of the file early is false. pread leaves the file position
// alone, so lookups can share a descriptor.
bool read_at(int fd, void* buf, std::size_t n, std::uint64_t at) {
    auto* out = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Takes lower-case digits only, as git prints them: "4f" becomes 4 * 16 + 15 = 79. After a false,
// `out` may hold the bytes converted so far.
bool bytes_of_hex(const std::string& hex, std::string& out) {
    out.clear();
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto v = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = v(hex[i]), lo = v(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

CommitGraphs::CommitGraphs(const std::string& objects) {
    std::vector<std::string> files;
    struct stat st {};
    if (::lstat((objects + "/info/commit-graph").c_str(), &st) == 0) files.push_back(objects + "/info/commit-graph");
    const std::string layers = objects + "/info/commit-graphs";
    if (DIR* d = ::opendir(layers.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // A name that is just ".graph" has 6 characters and is passed over.
            if (name.size() > 6 && name.ends_with(".graph")) files.push_back(layers + "/" + name);
        }
        ::closedir(d);
    }
    for (const auto& path : files) {
        Graph g;
        // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO at this path from blocking the
        // open; S_ISREG then turns the FIFO away.
        g.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        unsigned char header[8];
        if (!g.fd.valid() || ::fstat(g.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !read_at(g.fd.get(), header, sizeof header, 0) || big_endian(header, 4) != kSignature) {
            unreadable_ = true;
            continue;
        }
        g.hash_bytes = header[5] == 2 ? 32 : 20;
        const unsigned chunks = header[6];
        if (chunks > kMostChunks) {
            unreadable_ = true;
            continue;
        }
        for (unsigned i = 0; i < chunks; ++i) {
            unsigned char entry[12];
            // After the 8-byte header, each table entry has a 4-byte chunk id and an 8-byte file
            // offset, so entry 2 starts at 8 + 24 = 32.
            if (!read_at(g.fd.get(), entry, sizeof entry, 8 + 12ull * i)) break;
            const auto id = static_cast<std::uint32_t>(big_endian(entry, 4));
            if (id == kFanoutChunk) g.fanout_at = big_endian(entry + 4, 8);
            if (id == kIdsChunk) g.ids_at = big_endian(entry + 4, 8);
        }
        // 0 stands for a chunk not found; no chunk can start there, as the header does.
        if (g.fanout_at == 0 || g.ids_at == 0) {
            unreadable_ = true;
            continue;
        }
        graphs_.push_back(std::move(g));
    }
}

bool CommitGraphs::names(const std::string& commit_hex) const {
    // Comes before the hex test, so even a malformed id gets true here.
    if (unreadable_) return true;
    std::string id;
    if (!bytes_of_hex(commit_hex, id)) return false;
    for (const auto& g : graphs_)
        if (names_in(g, id)) return true;
    return false;
}

bool CommitGraphs::names_in(const Graph& g, const std::string& id) const {
    // An abbreviated id, or one of the other hash length, cannot match. An empty id stops here as
    // well, so id[0] below exists.
    if (id.size() != g.hash_bytes) return false;
    // Fanout entry i counts the ids whose first byte is at most i, so the entries before and at
    // `first` bound its range. For an id starting with 02, entries 1 and 2 holding 5 and 9 leave
    // positions 5 to 8, and the first probe is 7. Byte 00 has no entry before it and starts at 0.
    const unsigned first = static_cast<unsigned char>(id[0]);
    unsigned char counts[8] = {};
    std::uint64_t lo = 0;
    if (first > 0) {
        if (!read_at(g.fd.get(), counts, 4, g.fanout_at + 4ull * (first - 1))) return true;
        lo = big_endian(counts, 4);
    }
    if (!read_at(g.fd.get(), counts + 4, 4, g.fanout_at + 4ull * first)) return true;
    std::uint64_t hi = big_endian(counts + 4, 4);
    std::string probe(g.hash_bytes, '\0');
    // The ids are sorted: a binary search within the first byte's range.
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (!read_at(g.fd.get(), probe.data(), probe.size(), g.ids_at + mid * g.hash_bytes)) return true;
        // std::string compares chars as unsigned bytes, which is the order the ids are sorted in,
        // also for bytes above 7f.
        const int c = probe.compare(id);
        if (c == 0) return true;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return false;
}

}  // namespace velto
