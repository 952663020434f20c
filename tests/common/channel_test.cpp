/*
 * Checks the channel's order of delivery and how each end learns that the other is gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/channel.h"

using namespace velto;
using namespace std::chrono_literals;

TEST(Channel, delivers_in_order_then_reports_closed_after_the_last_sender) {
    auto [tx, rx] = make_channel<int>();
    // The sender moves into the thread and ends with it; one kept here would hold the channel
    // open, and the last receive would time out instead of reporting closed.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) tx.send(i);
    });
    int got = -1;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(rx.recv_for(got, 5s), RecvStatus::Value);
        ASSERT_EQ(got, i);
    }
    producer.join();
    EXPECT_EQ(rx.recv_for(got, 5s), RecvStatus::Closed);
}

TEST(Channel, a_timed_wait_times_out_and_a_send_fails_once_the_receiver_is_gone) {
    auto [tx, rx] = make_channel<int>();
    int got;
    EXPECT_EQ(rx.recv_for(got, 10ms), RecvStatus::Timeout);
    EXPECT_EQ(rx.try_recv(got), RecvStatus::Timeout);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}
