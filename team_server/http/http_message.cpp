/*
 * Turns the text of a request head into a request plus either a refusal status or the framing of
 * its body, and writes the head of an answer. Parsing works on views into the caller's text and
 * copies into the request what has to outlive that text. The request line is judged first, then
 * the header lines, and the framing last, because it is read back from the headers already stored.
 * No state is kept between calls, and neither sockets nor body bytes are touched here.
 */
#include "team_server/http/http_message.h"

#include <algorithm>
#include <cctype>

namespace velto::teamserver {
namespace {

constexpr std::size_t kTargetMax = 8192;
constexpr std::size_t kHeaderLinesMax = 100;

// The cast matters: tolower is undefined for a negative char, which a byte of 0x80 or more is
// where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool same_text(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Strips only spaces and tabs, at both ends. The result points into the same characters as the
// argument; text made of blanks alone comes back empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_token_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Gives -1 for anything but a hex digit, so callers test for >= 0 before using the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits the head into lines; a line ends with "\n", a "\r" before it is dropped.
std::vector<std::string_view> head_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        // Drops one "\r" at most; a second one stays in the line and fails the checks in
        // parse_request_head.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // The last line may lack its "\n". A head that does end in "\n" adds no empty line, since
        // the loop stops once nothing is left.
        if (nl == std::string_view::npos) break;
        head.remove_prefix(nl + 1);
    }
    return lines;
}

// The match is exact, so "get" is not a known method.
bool known_method(std::string_view m) {
    static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
    return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

}  // namespace

// Two names count as the same key when neither sorts before the other, so "Content-Length" and
// "content-length" are equal. It folds case with the same helper as same_text, which keeps lookups
// and direct comparisons in agreement.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

std::string first_value(const Params& params, const std::string& name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// The index counts from 0 among the headers of that name. An absent header, an index past the last
// one and a header with no value all give an empty string; has_header tells the first case apart.
std::string Request::get_header_value(std::string_view name, std::size_t index) const {
    auto [from, to] = headers.equal_range(std::string(name));
    for (; from != to; ++from)
        if (index-- == 0) return from->second;
    return {};
}

std::size_t Request::get_header_value_count(std::string_view name) const { return headers.count(std::string(name)); }

bool Request::has_header(std::string_view name) const { return headers.count(std::string(name)) > 0; }

std::string Response::get_header_value(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
}

void Response::set_content(std::string text, const std::string& content_type) {
    body = std::move(text);
    // An answer carries either text or a file: each setter clears the other's source and replaces
    // the content type.
    file.reset();
    headers.erase("Content-Type");
    set_header("Content-Type", content_type);
}

void Response::set_file(std::shared_ptr<std::istream> stream, std::uint64_t size, const std::string& content_type) {
    body.clear();
    file = std::move(stream);
    // The size is taken from the caller as given, not measured from the stream.
    file_size = size;
    headers.erase("Content-Type");
    set_header("Content-Type", content_type);
}

// Decodes once, left to right: "%2541" becomes "%41", not "A". A percent sign without two hex
// digits after it is kept as plain text, so "100%" comes through unchanged and decoding never
// fails.
std::string decode_url(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Splits on "&" and "=" before decoding, so an encoded "%26" or "%3D" stays inside its name or
// value. For "a=1&&b" the empty piece is skipped, leaving a with "1" and b with an empty value.
// Only the first "=" separates: "a=b=c" gives a the value "b=c".
Params parse_query(std::string_view text) {
    Params params;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            params.emplace(decode_url(pair.substr(0, eq), true),
                           eq == std::string_view::npos ? std::string() : decode_url(pair.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return params;
}

// Expects the head without the blank line that ends it: an empty line has no colon and is refused
// with 400. A refused result still holds the fields parsed so far, so look at the refusal before
// using the request.
ParsedHead parse_request_head(std::string_view head) {
    ParsedHead out;
    const auto refuse = [&](int status) {
        out.refusal = status;
        return out;
    };
    const auto lines = head_lines(head);
    // The extra one is the request line, which leaves room for 100 header lines.
    if (lines.empty() || lines.size() > kHeaderLinesMax + 1) return refuse(400);

    // The request line: METHOD SP target SP version.
    const std::string_view line = lines[0];
    const auto sp1 = line.find(' ');
    // A missing first space carries over into sp2, so the next check covers both. In "GET /a
    // HTTP/1.1" the spaces are at 3 and 6, and the target is 6 - 3 - 1 = 2 characters long.
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return refuse(400);
    Request& req = out.request;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(line.substr(sp2 + 1));
    if (!known_method(req.method) || (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) return refuse(400);
    if (req.target.size() > kTargetMax) return refuse(414);
    // Only targets that start with a slash are accepted, so the absolute form and "*" get 400.
    if (req.target.empty() || req.target[0] != '/') return refuse(400);
    for (char c : req.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return refuse(400);
    const auto question = req.target.find('?');
    // The target is cut at the first "?" before decoding, so "%3F" ends up as a question mark
    // within the path. A plus sign stays a plus here, unlike in the query.
    req.path = decode_url(std::string_view(req.target).substr(0, question), false);
    if (question != std::string::npos) req.params = parse_query(std::string_view(req.target).substr(question + 1));

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view h = lines[i];
        const auto colon = h.find(':');
        // No folded lines, no space before the colon, a name of token characters.
        if (colon == std::string_view::npos || colon == 0) return refuse(400);
        const std::string_view name = h.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return refuse(400);
        const std::string_view value = trimmed(h.substr(colon + 1));
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return refuse(400);
        req.headers.emplace(std::string(name), std::string(value));
    }

    // The body's framing: one length, or chunked; never both, never another coding.
    const std::size_t codings = req.get_header_value_count("Transfer-Encoding");
    const std::size_t lengths = req.get_header_value_count("Content-Length");
    if (codings > 0) {
        // This comes before the look at the coding, so a head with both headers gets 400 whatever
        // the coding is. An unsupported coding on its own gets 501.
        if (lengths > 0) return refuse(400);
        if (codings > 1 || !same_text(req.get_header_value("Transfer-Encoding"), "chunked")) return refuse(501);
        out.framing.chunked = true;
        return out;
    }
    if (lengths > 0) {
        const std::string first = req.get_header_value("Content-Length");
        // Repeated lengths pass only when their text is identical: "5" twice is accepted, "5" and
        // "05" are not.
        for (std::size_t i = 1; i < lengths; ++i)
            if (req.get_header_value("Content-Length", i) != first) return refuse(400);
        // At most 18 digits means at most 999999999999999999, which fits 64 bits, so stoull below
        // cannot throw. The digit test also rules out signs and lists such as "5, 5".
        if (first.empty() || first.size() > 18 ||
            !std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return refuse(400);
        out.framing.length = std::stoull(first);
    }
    return out;
}

const char* status_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// The length and the connection header come from the arguments, so whatever a handler set for
// them, in any letter case, is skipped to avoid sending them twice. The returned text includes the
// blank line, and the body can follow directly.
std::string response_head(const Response& res, std::uint64_t content_length, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + status_reason(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) {
        if (same_text(name, "Content-Length") || same_text(name, "Connection")) continue;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (close) head += "Connection: close\r\n";
    head += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
    return head;
}

// HTTP/1.1 stays open unless the client says "close"; HTTP/1.0 closes unless it says "keep-alive".
// A missing header reads as empty text, matches neither word and so leaves the version to decide.
bool wants_close(const Request& req) {
    const std::string connection = req.get_header_value("Connection");
    if (same_text(connection, "close")) return true;
    return req.version == "HTTP/1.0" && !same_text(connection, "keep-alive");
}

}  // namespace velto::teamserver
