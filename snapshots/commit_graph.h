#pragma once
// Which commits the user's commit-graph files name. git writes them from every ref, ours
// included, and the user's "git fsck" checks that each commit named there can be read: a
// snapshot commit named in one must outlive its snapshot until git writes the graph anew.
// Read-only; each lookup reads a few bytes of each file. Owned by one thread at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace velto {

class CommitGraphs {
public:
    // The graph files of the object folder `objects` (the single file and a chain's layers).
    explicit CommitGraphs(const std::string& objects);

    // True when a graph file names the commit (hex id), or when one could not be read to the
    // end (then every commit counts as named: keeping one too many costs a few bytes).
    bool names(const std::string& commit_hex) const;

private:
    struct Graph {
        UniqueFd fd;
        std::size_t hash_bytes = 20;
        std::uint64_t fanout_at = 0;
        std::uint64_t ids_at = 0;
    };
    bool names_in(const Graph& graph, const std::string& id) const;

    std::vector<Graph> graphs_;
    bool unreadable_ = false;
};

}  // namespace velto
