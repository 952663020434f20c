/*
 * Sends one chat request over libcurl and reads the streamed reply on the calling thread.
 * stream_chat wraps exchange, which checks the address, sets up the handles and drives the
 * transfer in a loop that also watches the cancel token and two time limits. Inside
 * curl_multi_perform, on_body passes bytes through SseParser to ChatStream, whose text goes
 * straight to the caller's on_text. What the callbacks learn is left in the Transfer, and after
 * the loop exchange turns it into either a ModelReply or one sentence for the user.
 */
#include "zeph/gateway.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/version.h"
#include "team_client/address.h"
#include "team_client/connection_rules.h"
#include "team_client/secret.h"
#include "zeph/sse.h"

namespace velto::zeph {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kErrorBodyCap = 64 * 1024;
constexpr char kUnreadable[] = "The AI gateway sent a reply zeph could not read.";
constexpr char kCutShort[] = "The AI gateway's reply stopped before it was complete.";

// State shared between the libcurl callbacks and exchange, which run on the same thread, so no
// lock is needed. status stays 0 until a response is known, and stream_error, once set, ends the
// transfer. last_byte starts at construction, so the idle limit also covers connecting.
struct Transfer {
    CURL* easy = nullptr;
    long status = 0;
    bool body_started = false;
    std::string error_body;
    SseParser sse;
    ChatStream chat;
    std::optional<std::string> stream_error;
    Clock::time_point last_byte = Clock::now();

    explicit Transfer(std::function<void(const std::string&)> on_text) : chat(std::move(on_text)) {}
};

// Only text is lowered, so prefix must be given in lower case. "Text/Event-Stream; charset=utf-8"
// matches text/event-stream.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Header lines count as signs of life for the idle limit. The full size must be returned, as
// libcurl takes any other number for an error.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->last_byte = Clock::now();
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->last_byte = Clock::now();
    if (!t->body_started) {
        t->body_started = true;
        // By the first body byte the headers are in, so the status and type can be read; they
        // decide how the bytes that follow are treated.
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
        const char* type = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &type);
        // A page or a whole JSON document where a stream belongs is not an answer.
        if (t->status == 200 && (!type || !starts_with_nocase(type, "text/event-stream")))
            t->stream_error = kUnreadable;
    }
    if (t->status != 200) {
        // Keeps at most 65536 bytes: with 60000 stored, a piece of 10000 adds 5536. The whole
        // piece is still reported as taken, so the transfer runs on and the status can be
        // explained.
        const std::size_t room = kErrorBodyCap - std::min(kErrorBodyCap, t->error_body.size());
        t->error_body.append(data, std::min(room, n));
        return n;
    }
    if (t->stream_error) return 0;
    // No exception may cross the HTTP library's C frames.
    try {
        const bool readable = t->sse.feed({data, n}, [&](std::string_view event) {
            auto st = t->chat.on_data(event);
            if (!st) t->stream_error = st.error();
            return st.ok();
        });
        if (!readable && !t->stream_error) t->stream_error = kUnreadable;
    } catch (const std::exception& e) {
        t->stream_error = std::string("zeph failed while reading the AI gateway's reply: ") + e.what();
    }
    return t->stream_error ? 0 : n;
}

std::string status_sentence(long status, const std::string& detail) {
    const std::string code = "HTTP " + std::to_string(status) + (detail.empty() ? "" : ": " + detail);
    if (status == 401 || status == 403) return "The AI gateway refused the key (" + code + ").";
    if (status == 429)
        return "The AI gateway is limiting requests right now (" + code + "); try again in a little while.";
    if (status >= 500) return "The AI gateway failed (" + code + "); try again later.";
    return "The AI gateway rejected the request (" + code + ").";
}

struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

enum class Stop { None, Cancelled, Idle, Total };

}  // namespace

// Call before other threads use libcurl: otherwise curl_easy_init does the global set-up itself,
// and two threads could enter it together.
void init_gateway_library() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Status check_gateway_url(const std::string& url, bool with_key) {
    // A key may travel over https or to this machine only; without a key, plain http to another
    // host passes as well.
    if (is_https_or_loopback(url) || (!with_key && is_web_address(url))) return ok_status();
    if (is_web_address(url))
        return fail("The AI gateway address \"" + url +
                    "\" is not usable with a key: it must be an https:// address (http:// only for this machine).");
    return fail("The AI gateway address \"" + url + "\" is not usable: it must be an https:// or http:// address.");
}

namespace {

Result<ModelReply> exchange(const GatewayConfig& config, Json body,
                            const std::function<void(const std::string&)>& on_text, const CancelToken& cancel) {
    if (auto st = check_gateway_url(config.base_url, !config.key.empty()); !st) return fail(st.error());

    // Trailing slashes are dropped, so a base ending in /v1 or /v1/ leads to /v1/chat/completions.
    std::string url = config.base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/chat/completions";
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    const std::string payload = dump_compact(body);

    // The multi handle is declared last so it goes first, before the easy handle it holds.
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!easy || !multi) return fail("zeph could not set up a connection to the AI gateway.");
    curl_slist* raw_headers = nullptr;
    std::vector<std::string> header_lines = {"Content-Type: application/json", "Accept: text/event-stream"};
    if (!config.key.empty()) header_lines.push_back("Authorization: Bearer " + config.key);
    for (const std::string& h : header_lines) raw_headers = curl_slist_append(raw_headers, h.c_str());
    std::unique_ptr<curl_slist, ListCleanup> headers(raw_headers);

    Transfer t(on_text);
    t.easy = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string agent = std::string("zeph/") + kAppVersion;
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    ConnectionRules rules;
    if (auto routed = rules.apply(h, url, config.key.empty() ? Carries::Nothing : Carries::Secret); !routed)
        return fail("zeph did not send the key to " + shown_host(url) + ": " + routed.error() + ".");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the key and the conversation are not sent on to an address
    // that was not checked; a 3xx status ends as a rejected request.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // libcurl does not copy the payload, so it must live unchanged until the transfer is over.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // The smaller of the idle limit and 30 seconds: an idle limit of 10000 ms gives 10000, one of
    // 120000 gives 30000.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<std::int64_t>(config.idle.count(), 30'000)));
    curl_multi_add_handle(multi.get(), h);

    // Fixed once, whereas the idle limit restarts with each piece received: a slow but steady
    // reply can still run into this one.
    const auto deadline = Clock::now() + config.total;
    Stop stop = Stop::None;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK || running == 0) break;
        // A gateway that keeps the connection open after its last event is not waited for.
        if (t.chat.ended()) break;
        const auto now = Clock::now();
        // A cancel wins over a limit reached at the same time. These tests come after the finish
        // checks, so a reply completed in this round still counts.
        if (cancel.cancelled()) stop = Stop::Cancelled;
        else if (now - t.last_byte >= config.idle) stop = Stop::Idle;
        else if (now >= deadline) stop = Stop::Total;
        if (stop != Stop::None) break;
        // Short waits keep cancels and time limits prompt without a wake-up from outside.
        curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }
    // Stays CURLE_OK if the loop was left at "[DONE]" before libcurl had finished; complete() then
    // decides about the reply.
    CURLcode code = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    // A response without a body never reaches on_body, so its status is fetched here; 0 still
    // means no response.
    if (t.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    curl_multi_remove_handle(multi.get(), h);

    switch (stop) {
        case Stop::Cancelled: return fail("The turn was cancelled.");
        case Stop::Idle:
            if (t.body_started)
                return fail("The AI gateway went silent in the middle of its reply for " + duration_text(config.idle) +
                            ", so zeph gave up on it.");
            return fail("The AI gateway did not answer within " + duration_text(config.idle) +
                        ", so zeph gave up on it.");
        case Stop::Total:
            return fail("The AI gateway took longer than " + duration_text(config.total) +
                        " to answer, so zeph gave up on it.");
        case Stop::None: break;
    }
    // Comes before the libcurl result: when on_body returns 0 to abort, code holds a write error,
    // which would otherwise be reported as a reply cut short.
    if (t.stream_error) return fail(*t.stream_error);
    if (t.status != 200 && t.status != 0) {
        const auto parsed = parse_json(t.error_body);
        const std::string detail = parsed ? gateway_detail(*parsed) : std::string();
        if (config.key.empty() && (t.status == 401 || t.status == 403))
            return fail("The AI gateway at " + shown_host(url) + " asks for a key and none is set (HTTP " +
                        std::to_string(t.status) + (detail.empty() ? "" : ": " + detail) +
                        "): set the AI gateway key in VELTO's settings, or AI_GATEWAY_API_KEY.");
        return fail(status_sentence(t.status, detail));
    }
    if (rules.peer_refused())
        return fail("zeph did not send the key to " + shown_host(url) + ": " + kNotThisMachine + ".");
    if (code != CURLE_OK) {
        if (t.status == 200) return fail(kCutShort);
        const std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
        return fail("zeph could not reach the AI gateway at " + shown_host(url) + ": " + why + ".");
    }
    if (t.status == 0) return fail("zeph could not reach the AI gateway at " + shown_host(url) + ".");
    // The connection closed normally, but without a finish reason or "[DONE]" the text may be only
    // part of the answer.
    if (!t.chat.complete()) return fail(kCutShort);
    return t.chat.take();
}

}  // namespace

Result<ModelReply> stream_chat(const GatewayConfig& config, Json body,
                               const std::function<void(const std::string&)>& on_text, const CancelToken& cancel) {
    // The errors of exchange all pass through here, so a new failure belongs inside exchange,
    // where its sentence also gets the key hidden.
    auto reply = exchange(config, std::move(body), on_text, cancel);
    // A gateway may quote the key back in its error; the sentence goes to the window and the log.
    if (!reply) return fail(hide_secret(reply.error(), config.key));
    return reply;
}

}  // namespace velto::zeph
