/*
 * Pins down the text a sender's state is reported as: how latencies round, the exact key order of
 * the status record, and the rows for published receivers. The JSON is compared as whole strings,
 * so a reordered key fails.
 */
#include <gtest/gtest.h>

#include "qzm_sender/output_status.h"

using namespace ruze::qzm_sender;

namespace {

// Halves round up (1500 us gives 2, 2500 gives 3), and a tiny but real latency such as 1 us is
// lifted to 1 ms. An input of 0 gives no value at all rather than 0 ms.
TEST(OutputStatus, LatenciesRoundToMillisecondsWithAtLeastOne) {
    const std::pair<std::uint64_t, std::optional<std::uint64_t>> cases[] = {
        {0, std::nullopt}, {1, 1}, {499, 1}, {500, 1}, {1499, 1}, {1500, 2}, {2500, 3}, {1000000, 1000}};
    for (auto [us, ms] : cases) EXPECT_EQ(latency_ms_from_us(us), ms) << us;
}

TEST(OutputStatus, RecordKeysInOrder) {
    SenderStatus s;
    s.shm_available = true;
    s.program_receivers = 2;
    s.audio_receivers = 1;
    s.shm_receivers = 1;
    s.shm_latency_us = 499;
    s.ndi_available = true;
    EXPECT_EQ(output_status_json(s),
              R"({"shm_available":true,"qzm_video_receivers":2,"qzm_audio_receivers":1,"qzm_shm_receivers":1,)"
              R"("ndi_available":true,"shm_latency_ms":1,"udp_latency_ms":null})");
}

TEST(OutputStatus, ReceiverRowsVideoFirstThenAudio) {
    std::vector<PublishedReceiver> program = {{std::nullopt, 3, true}};
    std::vector<PublishedReceiver> audio = {{"10.0.0.2:5000", std::nullopt, false}, {"10.0.0.3:5000", 12, false}};
    EXPECT_EQ(receiver_rows_json(program, audio),
              R"([{"stream":"video","transport":"SHM","addr":null,"latency_ms":3},)"
              R"({"stream":"audio","transport":"UDP","addr":"10.0.0.2:5000","latency_ms":null},)"
              R"({"stream":"audio","transport":"UDP","addr":"10.0.0.3:5000","latency_ms":12}])");
    // Without receivers the result is still a valid array.
    EXPECT_EQ(receiver_rows_json({}, {}), "[]");
}

}  // namespace
