/*
 * Sends log shipments to an in-process HTTP server and checks the JSON that reaches POST /log, its
 * order, and what stays held when sending fails. Most tests follow one path: queue events with
 * push_event and status lines with emit, call flush_log, then read the n-th request back through
 * shipped(). Requests are numbered from 1 over a whole test, so each expected number depends on
 * how many flushes really sent something. The HeldShipment test needs no server and calls the
 * trimming function directly on batches it builds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/shared_state.h"
#include "events/emit.h"
#include "team_client/log_shipping.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/support/recording_app.h"

using namespace velto;
using test::Reply;
using test::TestServer;

namespace {

// Serves as the configured token and as text in the 401 reply below, where the failure line must
// show [hidden] in its place.
const std::string kShippingToken = "tok-5ecret-0123456789";

class Shipping : public ::testing::Test {
protected:
    // A server per test, so request numbers start at 1 in each one.
    TestServer server;
    test::RecordingApp app;
    Config config;

    void SetUp() override {
        // Queued entries from an earlier test would travel with this test's first shipment and
        // upset its counts. Draining does not cover entries held after a failure, hence the
        // assertion on held_size().
        app.activity().log.drain_log_lines();
        app.activity().log.drain_events();
        ASSERT_EQ(app.activity().log.held_size(), 0u) << "an earlier test left a failed shipment behind";
        config.endpoint_url = server.base_url();
        config.token = kShippingToken;
        config.machine = "box";
        // The default answer is success. Tests call route() again for the same method and path to
        // switch to a failing or slow reply, and back.
        server.route("POST", "/log", test::json_reply(Json{{"ok", true}}));
    }

    // The "events" array of the n-th shipment.
    Json shipped(std::size_t n) {
        // A request that never comes gives a null Json, whose size is 0, so the caller's size
        // assertion fails rather than the test reading a missing request.
        auto request = server.wait_for_request(n);
        if (!request) return Json();
        EXPECT_EQ(request->method, "POST");
        EXPECT_EQ(request->target, "/log");
        EXPECT_EQ(request->json().value("machine", ""), "box");
        return request->json().value("events", Json());
    }

    // Builds all four keys, with empty strings for those left out. Comparing whole objects
    // therefore also catches a key that is missing or extra in the shipped event.
    static Json event(const std::string& kind, const std::string& summary, const std::string& payload = "",
                      const std::string& content = "") {
        return Json{{"kind", kind}, {"summary", summary}, {"payload", payload}, {"content", content}};
    }
};

}  // namespace

TEST_F(Shipping, nothing_queued_sends_nothing) {
    flush_log(app.activity().log, config, app.timing());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Shipping, events_come_first_in_the_order_added_then_the_log_lines_oldest_first) {
    // Lines and events are queued alternately (line, event, line, event), so an implementation
    // that shipped by arrival time would fail the order checked below.
    emit(app, "IDLE", "ready", "");
    app.activity().log.push_event("founder-spoke", "hello", "", "");
    emit(app, "WORKING", "on it", "ok");
    app.activity().log.push_event("trace", "did it", "zeph-background", "the whole transcript");

    flush_log(app.activity().log, config, app.timing());
    const Json events = shipped(1);
    ASSERT_EQ(events.size(), 4u) << events.dump();
    EXPECT_EQ(events[0], event("founder-spoke", "hello"));
    EXPECT_EQ(events[1], event("trace", "did it", "zeph-background", "the whole transcript"));
    // A status line ships with only kind and summary, unlike the four keys of a pushed event. Its
    // summary has text before the part given to emit, so only the ending is compared.
    EXPECT_EQ(events[2].size(), 2u);
    EXPECT_EQ(events[2]["kind"], "log");
    EXPECT_TRUE(events[2]["summary"].get<std::string>().ends_with(" IDLE: ready")) << events[2];
    EXPECT_TRUE(events[3]["summary"].get<std::string>().ends_with(" WORKING: on it")) << events[3];

    // The queues were emptied: the next flush has nothing to send.
    flush_log(app.activity().log, config, app.timing());
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Shipping, only_the_last_200_status_lines_between_shipments_are_shipped) {
    for (int i = 0; i < 250; ++i) emit(app, "IDLE", "line " + std::to_string(i), "");
    flush_log(app.activity().log, config, app.timing());
    const Json events = shipped(1);
    ASSERT_EQ(events.size(), 200u);
    EXPECT_TRUE(events.front()["summary"].get<std::string>().ends_with("IDLE: line 50"));
    EXPECT_TRUE(events.back()["summary"].get<std::string>().ends_with("IDLE: line 249"));
}

TEST_F(Shipping, a_failed_shipment_is_sent_again_with_the_next_then_never_again_and_leaves_one_short_failure_line) {
    // "500 Internal Server Error: " is 27 bytes; a euro sign then straddles byte 120 of the error.
    const std::string straddling = std::string(92, 'x') + "\xE2\x82\xAC" + std::string(900, 'y');
    // One way for a shipment to fail, with the line it must leave. `exact` is false where the end
    // of the message comes from the JSON parser or the connection error, whose wording the test
    // does not fix.
    struct Case {
        const char* name;
        Reply reply;
        std::string line;  // exact, or a prefix when `exact` is false
        bool exact = true;
    };
    // In the first case 27 + 92 = 119 bytes come before the euro sign, whose three bytes would run
    // to 122. A cut at 120 would split it, so the expected line stops at 119 with the character
    // left out whole.
    const Case cases[] = {
        {"status outside 2xx", Reply{.status = 500, .body = straddling, .content_type = "text/html"},
         "log ship failed: 500 Internal Server Error: " + std::string(92, 'x')},
        {"answer not json", Reply{.body = "ok"}, "log ship failed: parse: ", false},
        {"connection dropped", Reply{.fault = Reply::Fault::Drop}, "log ship failed: ", false},
        {"token echoed", Reply{.status = 401, .body = "bad " + kShippingToken, .content_type = "text/plain"},
         "log ship failed: 401 Unauthorized: bad [hidden]"},
    };
    // Runs on across the cases because they share one server. Each case sends twice, so the first
    // case reads requests 1 and 2, the second 3 and 4.
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("POST", "/log", c.reply);
        app.activity().log.push_event("work-done", "first", "", "");
        emit(app, "DONE", "delivered", "ok");
        flush_log(app.activity().log, config, app.timing());
        const Json failed = shipped(++requests);
        ASSERT_EQ(failed.size(), 2u);
        // Counts the event and the status line that were in the failed request. The failure line
        // is not among them; it shows up as a new line in the next shipment.
        EXPECT_EQ(app.activity().log.held_size(), 2u);

        // The next shipment carries the same entries in the same places, then what came since.
        server.route("POST", "/log", test::json_reply(Json{{"ok", true}}));
        // Queued after the failure, yet expected at index 1: held events come before new events,
        // and all events come before any line. The result is held event, new event, held line,
        // failure line.
        app.activity().log.push_event("founder-spoke", "later", "", "");
        flush_log(app.activity().log, config, app.timing());
        const Json next = shipped(++requests);
        ASSERT_EQ(next.size(), 4u) << next.dump();
        EXPECT_EQ(next[0], failed[0]);
        EXPECT_EQ(next[1], event("founder-spoke", "later"));
        EXPECT_EQ(next[2], failed[1]);
        EXPECT_EQ(next[3]["kind"], "log");
        const std::string line = next[3]["summary"];
        if (c.exact) {
            EXPECT_EQ(line, c.line);
        } else {
            EXPECT_TRUE(line.starts_with(c.line)) << line;
        }
        // The prefix is 17 bytes, so no failure line may exceed 137, however long the server's
        // answer was.
        EXPECT_LE(line.size(), std::string("log ship failed: ").size() + 120);

        // Delivered: nothing of it goes again.
        EXPECT_EQ(app.activity().log.held_size(), 0u);
        // With nothing held and nothing queued this flush must send no request, so the count stays
        // where the second shipment left it.
        flush_log(app.activity().log, config, app.timing());
        EXPECT_EQ(server.request_count(), requests);
    }
}

TEST_F(Shipping, failed_shipments_pile_up_in_order_until_one_gets_through) {
    server.route("POST", "/log", Reply{.status = 503, .body = "down", .content_type = "text/plain"});
    // Each failure adds a line to the next attempt, so the shipments grow: 1 entry, then 2 events
    // and 1 line, then 3 events and 2 lines. The fourth, which succeeds, has 3 events and 3
    // failure lines.
    for (int i = 0; i < 3; ++i) {
        app.activity().log.push_event("trace", "run " + std::to_string(i), "zeph-background", "");
        flush_log(app.activity().log, config, app.timing());
    }
    server.route("POST", "/log", test::json_reply(Json{{"ok", true}}));
    flush_log(app.activity().log, config, app.timing());
    const Json last = shipped(4);
    ASSERT_EQ(last.size(), 6u) << last.dump();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(last[i]["summary"], "run " + std::to_string(i));
    for (int i = 3; i < 6; ++i) EXPECT_TRUE(last[i]["summary"].get<std::string>().starts_with("log ship failed: 503"));
}

TEST_F(Shipping, shipments_never_overlap_and_a_stop_ends_one_at_once_keeping_its_entries_without_a_failure_line) {
    using namespace std::chrono_literals;
    // A limit of 30 s lies far above the 1.5 s reply delay, so what ends a request early here is
    // the stop and not the limit.
    Timing t = app.timing();
    t.log_limit = 30s;
    Reply slow = test::json_reply(Json{{"ok", true}});
    slow.delay = 1500ms;
    server.route("POST", "/log", slow);
    app.activity().log.push_event("trace", "first", "zeph-background", "");
    std::thread first([&] { flush_log(app.activity().log, config, t); });
    // Waiting until the server has the first request makes sure that shipment is under way before
    // the second flush starts.
    ASSERT_TRUE(server.wait_for_request(1));

    // A second shipment waits for the first, so the server hears them in order; a stopped one does
    // not wait, and its entries go with the next shipment.
    server.route("POST", "/log", test::json_reply(Json{{"ok", true}}));
    app.activity().log.push_event("trace", "second", "zeph-background", "");
    CancelToken stop;
    // Cancelled before the call, so the flush finds the stop already set while the first shipment
    // is still waiting for its reply.
    stop.cancel();
    const auto began = std::chrono::steady_clock::now();
    flush_log(app.activity().log, config, t, &stop);
    // One second is below the 1.5 s delay, which tells a flush that returned at once from one that
    // sat out the first reply.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1000ms) << "the stopped shipment waited for the first";
    // The first shipment must be over before the counts are read; after it, a total of 1 shows
    // that the stopped flush sent nothing.
    first.join();
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(shipped(1)[0]["summary"], "first");

    flush_log(app.activity().log, config, t);
    const Json next = shipped(2);
    // Exactly one entry: a failure line from the stopped flush would make it two.
    ASSERT_EQ(next.size(), 1u) << next.dump();
    EXPECT_EQ(next[0]["summary"], "second");

    // A request a stop ends midway is kept the same way, without a failure line.
    server.route("POST", "/log", slow);
    app.activity().log.push_event("trace", "third", "zeph-background", "");
    CancelToken stop_midway;
    std::thread third([&] { flush_log(app.activity().log, config, t, &stop_midway); });
    // The stop may come only once the server has the request, otherwise this would repeat the case
    // above, where nothing was sent.
    ASSERT_TRUE(server.wait_for_request(3));
    stop_midway.cancel();
    third.join();
    // The entry stays held although the server already received it, so "third" arrives twice, in
    // requests 3 and 4. A stopped shipment is repeated rather than lost.
    EXPECT_EQ(app.activity().log.held_size(), 1u);
    server.route("POST", "/log", test::json_reply(Json{{"ok", true}}));
    flush_log(app.activity().log, config, t);
    const Json last = shipped(4);
    ASSERT_EQ(last.size(), 1u) << last.dump();
    EXPECT_EQ(last[0]["summary"], "third");
}

TEST(HeldShipment, past_its_bound_the_oldest_log_lines_go_first_then_other_events_never_a_runs) {
    // Builds a batch with numbered summaries, oldest first, so the first survivor of each sort
    // shows how many were dropped before it.
    auto batch_of = [](int run_events, int other_events, int lines) {
        ShipmentBatch b;
        const char* run_kinds[] = {"trace", "work-done", "work-failed", "file"};
        // Run events and others alternate while both last, so the trim must pick by kind.
        for (int i = 0; i < std::max(run_events, other_events); ++i) {
            if (i < run_events)
                b.events.push_back(Json{{"kind", run_kinds[i % 4]}, {"summary", "run " + std::to_string(i)}});
            if (i < other_events)
                b.events.push_back(Json{{"kind", "founder-spoke"}, {"summary", "said " + std::to_string(i)}});
        }
        for (int i = 0; i < lines; ++i) b.lines.push_back("line " + std::to_string(i));
        return b;
    };
    // Counts by exclusion: the built batches hold only the four run kinds and founder-spoke.
    auto count_runs = [](const ShipmentBatch& b) {
        return std::count_if(b.events.begin(), b.events.end(),
                             [](const Json& e) { return e["kind"] != "founder-spoke"; });
    };
    struct Case {
        int runs, others, lines;
        std::size_t bound;
        std::size_t events_left, lines_left;
        std::string first_line;
        std::string first_other;
    } cases[] = {
        {10, 10, 10, 30, 20, 10, "line 0", "said 0"},         // within the bound: untouched
        {10, 10, 1990, 2000, 20, 1980, "line 10", "said 0"},  // the oldest lines go
        {10, 10, 5, 15, 15, 0, "", "said 5"},                 // every line, then the oldest other events
        {30, 10, 5, 20, 30, 0, "", ""},                       // a run's events stay even past the bound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        ShipmentBatch b = batch_of(c.runs, c.others, c.lines);
        // A copy, because bound_held_batch changes the batch in place and the order check needs
        // the original.
        const auto before = b.events;
        bound_held_batch(b, c.bound);
        EXPECT_EQ(b.events.size(), c.events_left);
        EXPECT_EQ(b.lines.size(), c.lines_left);
        EXPECT_EQ(count_runs(b), c.runs);
        if (!c.first_line.empty()) {
            ASSERT_FALSE(b.lines.empty());
            EXPECT_EQ(b.lines.front(), c.first_line);
        }
        const auto other =
            std::find_if(b.events.begin(), b.events.end(), [](const Json& e) { return e["kind"] == "founder-spoke"; });
        EXPECT_EQ(other == b.events.end() ? "" : (*other)["summary"].get<std::string>(), c.first_other);
        // What stays keeps its order.
        std::size_t at = 0;
        // Walks both lists once. `at` only moves forward, so an event that was moved ahead of an
        // earlier one is not found again and `at` runs to the end.
        for (const auto& e : b.events) {
            while (at < before.size() && before[at] != e) ++at;
            EXPECT_LT(at, before.size()) << e.dump();
        }
    }
}

TEST_F(Shipping, ship_logs_now_uses_the_shared_config) {
    SharedState state(config);
    // Changes only the shared configuration; the fixture's own still says "box", so the name in
    // the request tells which of the two was used.
    state.config->with([](Config& c) { c.machine = "shared-box"; });
    app.activity().log.push_event("log", "force reset to the last snapshot", "", "");

    ship_logs_now(app, state);
    // Reads the request directly because shipped() expects the machine to be "box".
    auto request = server.wait_for_request(1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->json(), (Json{{"machine", "shared-box"},
                                     {"events", Json::array({event("log", "force reset to the last snapshot")})}}));
    EXPECT_EQ(request->header("authorization"), "Bearer " + kShippingToken);
}
