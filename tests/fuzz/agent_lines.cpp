// One line from an agent of the protocol, as the client reads it. Properties: whatever the line,
// a message that parses is printed and copied without trouble and prints back to itself; every
// request from the agent gets exactly one JSON-RPC response carrying its own id; no answer reads
// or writes a file outside the workspace; the line splitter gives the same lines however the bytes
// arrive.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "agent/agent_requests.h"
#include "agent_wire/json_rpc.h"
#include "agent_wire/line_framing.h"
#include "tests/fuzz/fuzz_check.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

const std::string kOutsideText = "text from outside the workspace";

struct Place {
    fs::path workspace;
    fs::path outside;
    fs::path settings;
};

const Place& place() {
    static const Place p = [] {
        // A fixed place, so that the seed corpus can name paths in and around it.
        const fs::path root = "/tmp/velto-fuzz-agent";
        fs::remove_all(root);
        fs::create_directories(root);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all("/tmp/velto-fuzz-agent", ec);
        });
        const fs::path real = fs::canonical(root);
        Place out{real / "workspace", real / "outside", real / "settings.json"};
        fs::create_directories(out.workspace);
        fs::create_directories(out.outside);
        std::ofstream(out.outside / "secret.txt") << kOutsideText;
        std::ofstream(out.workspace / "notes.txt") << "inside";
        std::ofstream(out.settings) << R"({"permission":{"read":{"*":"allow"},"edit":{"*":"allow"},)"
                                       R"("bash":{"*":"allow","rm *":"deny"}}})";
        return out;
    }();
    return p;
}

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

std::vector<std::string> split_lines(std::string_view bytes, std::size_t piece) {
    std::vector<std::string> lines;
    rpc::LineSplitter splitter(1 << 16, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    for (std::size_t at = 0; at < bytes.size(); at += piece) splitter.feed(bytes.substr(at, piece));
    splitter.finish();
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 17;
    const auto lines = split_lines(bytes, bytes.size() + 1);
    FUZZ_CHECK(split_lines(bytes, piece) == lines);

    const Place& p = place();
    for (const std::string& line : lines) {
        rpc::ReadLine read = rpc::read_line(line);
        if (read.kind != rpc::ReadLine::Kind::Message) continue;
        const Json* message = &read.message;
        const std::string printed = dump_compact(*message);
        const Json copy = *message;
        FUZZ_CHECK(copy == *message);
        auto reread = parse_json(printed);
        FUZZ_CHECK(reread.has_value());
        FUZZ_CHECK(*reread == *message);

        if (!rpc::is_request(*message)) continue;
        const Json answer = answer_agent_request(*message, p.workspace.string(), p.settings);
        FUZZ_CHECK(answer.is_object());
        FUZZ_CHECK(answer.value("jsonrpc", "") == "2.0");
        FUZZ_CHECK(answer.contains("id") && answer.at("id") == message->at("id"));
        FUZZ_CHECK(answer.contains("result") != answer.contains("error"));
        // A file answered for lies inside the workspace, however its path was spelled.
        const std::string method = message->value("method", "");
        if (answer.contains("result") && (method == "fs/read_text_file" || method == "fs/write_text_file")) {
            const auto params = message->find("params");
            const fs::path asked =
                params != message->end() && params->is_object() ? params->value("path", "") : std::string();
            std::error_code ec;
            const fs::path resolved = fs::weakly_canonical(asked, ec);
            FUZZ_CHECK(!ec);
            const auto [end, _] =
                std::mismatch(p.workspace.begin(), p.workspace.end(), resolved.begin(), resolved.end());
            FUZZ_CHECK(end == p.workspace.end());
        }
        FUZZ_CHECK(entries(p.outside) == 1);
        std::ifstream secret(p.outside / "secret.txt");
        FUZZ_CHECK(std::string(std::istreambuf_iterator<char>(secret), {}) == kOutsideText);
    }
    return 0;
}
