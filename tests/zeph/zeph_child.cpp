/*
 * Starts zeph as a child process and exchanges JSON-RPC messages with it, one per line, over its
 * standard input and output. A reader thread splits the output into lines and hands them over
 * through a channel, from which the receiving methods take them with a timeout, while requests are
 * written directly by the caller. Closing standard input asks the child to end; its exit status is
 * then polled for, and the destructor kills it if none comes.
 */
#include "tests/zeph/zeph_child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/wait.h"

namespace velto::test {

std::string zeph_program() { return ZEPH_PROGRAM; }

// An empty key still sets the variable, to an empty value. HOME is the given folder, so the child
// does not use the real user's home.
std::vector<std::pair<std::string, std::string>> zeph_env(const std::filesystem::path& home, const std::string& key) {
    return {{"HOME", home.string()}, {"AI_GATEWAY_API_KEY", key}, {"ZEPH_MODEL", "test/model-1"}};
}

namespace {

platform::Process start_zeph(const std::filesystem::path& home, const std::filesystem::path& cwd,
                             const std::string& key) {
    platform::ProcessSpec spec;
    spec.program = zeph_program();
    spec.args = {"acp"};
    spec.cwd = cwd;
    spec.env = zeph_env(home, key);
    spec.in = platform::Stdio::Pipe;
    spec.out = platform::Stdio::Pipe;
    spec.err = platform::Stdio::Inherit;  // its diagnostics show in the test log
    auto p = platform::Process::start(spec);
    // Throws because this runs in a constructor's initializer list, where a gtest assertion cannot
    // return.
    if (!p) throw std::runtime_error("zeph did not start: " + p.error());
    return std::move(p).value();
}

}  // namespace

ZephChild::ZephChild(const std::filesystem::path& home, const std::filesystem::path& cwd, const std::string& key)
    : process_(start_zeph(home, cwd, key)), lines_(nullptr) {
    stdin_ = process_.take_stdin();
    auto [tx, rx] = make_channel<std::string>();
    lines_ = std::move(rx);
    // The thread takes over the output descriptor and the sending end of the channel, so both are
    // released when it finishes.
    reader_ = std::thread([out = process_.take_stdout(), tx = std::move(tx)]() mutable {
        std::string pending;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            // One read can bring several lines or part of one; the remainder stays in pending
            // until its newline arrives.
            while ((nl = pending.find('\n')) != std::string::npos) {
                if (!tx.send(pending.substr(0, nl))) return;
                pending.erase(0, nl + 1);
            }
        }
        // A last line without a newline is passed on too, so a test gets to see it.
        if (!pending.empty()) tx.send(pending);
    });
}

// The order matters: the reader stays in read() until the output closes, so the child must have
// exited or been killed before the join. Destroying a thread that is still joinable would
// terminate the test program.
ZephChild::~ZephChild() {
    stdin_.reset();
    if (!finish(std::chrono::seconds(10))) (void)process_.kill();
    if (reader_.joinable()) reader_.join();
}

void ZephChild::send_line(const std::string& raw) {
    auto st = stdin_.write_all(raw + "\n");
    // A failed assertion leaves just this function; request() still returns its id.
    ASSERT_TRUE(st.ok()) << st.error();
}

std::uint64_t ZephChild::request(const std::string& method, const Json& params) {
    const std::uint64_t id = ++next_id_;
    send_line(dump_compact({{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}));
    return id;
}

void ZephChild::notify(const std::string& method, const Json& params) {
    send_line(dump_compact({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}));
}

std::optional<Json> ZephChild::next(std::chrono::milliseconds timeout) {
    std::string line;
    // Nothing is returned at the timeout or once the channel has no more to give. A line that is
    // not JSON gives a null value instead, after recording a failure, so it is not taken for
    // silence.
    if (lines_.recv_for(line, timeout) != RecvStatus::Value) return std::nullopt;
    const auto parsed = parse_json(line);
    EXPECT_TRUE(parsed && parsed->is_object()) << "not a JSON object: " << line;
    if (!parsed) return Json(nullptr);
    // One compact object per line, keys in sorted order.
    EXPECT_EQ(dump_compact(*parsed), line);
    EXPECT_EQ(parsed->value("jsonrpc", ""), "2.0") << line;
    return parsed;
}

std::vector<Json> ZephChild::until_answer(const Json& id, std::chrono::milliseconds timeout) {
    std::vector<Json> seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is worked out anew for each message, so a steady flow of updates cannot
        // stretch the total wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto msg = next(left);
        if (!msg) break;
        seen.push_back(*msg);
        // An id together with a method marks a request from the other side, which may happen to
        // use the same number.
        if (msg->contains("id") && (*msg)["id"] == id && !msg->contains("method")) return seen;
    }
    ADD_FAILURE() << "no answer to request " << id << " in time; saw " << seen.size() << " messages";
    return {};
}

std::string ZephChild::open_session(const std::filesystem::path& cwd) {
    const auto init =
        until_answer(request("initialize", {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}}));
    if (init.empty()) return {};
    const auto created = until_answer(request("session/new", {{"cwd", cwd.string()}, {"mcpServers", Json::array()}}));
    if (created.empty()) return {};
    return created.back()["result"].value("sessionId", "");
}

// Returns nothing if the child is still running at the timeout or its state cannot be read.
std::optional<int> ZephChild::finish(std::chrono::milliseconds timeout) {
    stdin_.reset();
    std::optional<int> status;
    wait_until(
        [&] {
            auto r = process_.try_wait();
            // The outer value says the query worked, the inner one that the child has exited, and
            // the innermost is its status.
            if (r && *r) status = **r;
            return status.has_value() || !r;
        },
        timeout);
    return status;
}

std::vector<Json> updates_of_kind(const std::vector<Json>& messages, const std::string& kind) {
    std::vector<Json> out;
    for (const auto& m : messages) {
        // Answers have no method, so the default keeps them from matching.
        if (m.value("method", "") != "session/update") continue;
        const auto& update = m["params"]["update"];
        if (update.value("sessionUpdate", "") == kind) out.push_back(update);
    }
    return out;
}

}  // namespace velto::test
