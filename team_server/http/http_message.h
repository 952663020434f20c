#pragma once
// The HTTP/1.1 messages of the team server: a request's head read into a record, an answer written
// out. Only what the server's own routes need: no ranges, no compression, no multipart. Bodies are
// framed by Content-Length or chunked transfer coding; a request with both, or with another coding,
// is refused. Thread-safe (pure functions and plain records).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::teamserver {

struct CaseLess {
    bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;
using Params = std::multimap<std::string, std::string>;

// The first value of `name`, or an empty text.
std::string first_value(const Params& params, const std::string& name);

struct Request {
    std::string method;
    std::string target;   // as sent
    std::string path;     // the target's path, percent-decoded
    std::string version;  // "HTTP/1.0" or "HTTP/1.1"
    Headers headers;
    Params params;  // from the query string
    // What the route's pattern captured: [0] the whole path, then each group.
    std::vector<std::string> matches;
    std::string remote_addr;
    int remote_port = 0;

    std::string get_header_value(std::string_view name, std::size_t index = 0) const;
    std::size_t get_header_value_count(std::string_view name) const;
    bool has_header(std::string_view name) const;
    std::string get_param_value(const std::string& name) const { return first_value(params, name); }
};

// Hands the request's body to `receiver` in pieces as it arrives; false when the body ended early,
// broke its framing or ran past its deadline, or when the receiver returned false.
using BodyReceiver = std::function<bool(const char* data, std::size_t size)>;
using BodyReader = std::function<bool(const BodyReceiver& receiver)>;

struct Response;

// How a held request's wait ended.
enum class HoldEnd { Woken, TimedOut };

// An answer given later: the request waits at the gate, taking no request thread, until a wake names
// `key` (see GatedServer::wake) or `until` passes; then `resume` answers it on a request thread, or
// holds it again. `mark` is GatedServer::wake_mark() taken before the check that found nothing to
// say, so a change between that check and the wait still wakes it.
struct Hold {
    std::int64_t key = 0;
    std::uint64_t mark = 0;
    std::chrono::steady_clock::time_point until;
    std::function<void(Response&, HoldEnd)> resume;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // Sent instead of `body` when set: `file_size` bytes read from `file`.
    std::shared_ptr<std::istream> file;
    std::uint64_t file_size = 0;
    // Set instead of an answer: the request is held (see Hold).
    std::shared_ptr<Hold> hold;

    void set_header(const std::string& name, const std::string& value) { headers.emplace(name, value); }
    std::string get_header_value(std::string_view name) const;
    void set_content(std::string text, const std::string& content_type);
    void set_file(std::shared_ptr<std::istream> stream, std::uint64_t size, const std::string& content_type);
};

// How a request's body is framed.
struct BodyFraming {
    bool chunked = false;
    std::uint64_t length = 0;  // when not chunked
};

// A request head (the request line and header lines, up to and without the blank line) read into a
// request, or the status to refuse it with (400 malformed, 414 target too long, 501 a transfer coding
// other than chunked).
struct ParsedHead {
    int refusal = 0;
    Request request;
    BodyFraming framing;
};
ParsedHead parse_request_head(std::string_view head);

// "%41" → "A"; with `plus_as_space` (query strings and forms) "+" → " ". A "%" without two hex
// digits stays as it is.
std::string decode_url(std::string_view text, bool plus_as_space);
// "a=1&b=x+y" → {a: "1", b: "x y"}, as query strings and HTML forms carry them.
Params parse_query(std::string_view text);

// "Not Found" for 404; "Unknown" for codes without a phrase of their own.
const char* status_reason(int status);

// The status line and header lines of an answer, with the blank line that ends them.
std::string response_head(const Response& res, std::uint64_t content_length, bool close);

// Whether the client asked to close the connection after this request (or speaks HTTP/1.0 without
// asking to keep it).
bool wants_close(const Request& req);

}  // namespace velto::teamserver
