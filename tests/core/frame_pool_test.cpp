// The frame pool: blocks come back and are handed out again, the spare ones are bounded, and a
// pool that is replaced frees what comes back to it.
#include "core/frame_pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace ruze::core {
namespace {

TEST(FramePoolTest, BlocksAreReusedAndTheSpareOnesBounded) {
    FramePool pool(4096, 2);
    std::vector<FrameBuffer> out;
    for (int i = 0; i < 4; ++i) out.push_back(pool.get());
    EXPECT_EQ(pool.made(), 4u);
    FrameBuffer shared = out[0];  // a copy shares the block: it comes back with its last handle
    EXPECT_EQ(shared.data(), out[0].data());
    out.erase(out.begin());
    EXPECT_EQ(pool.spare(), 0u);
    shared = {};
    EXPECT_EQ(pool.spare(), 1u);
    out.clear();
    EXPECT_EQ(pool.spare(), 2u);  // the other two were freed: at most two are kept
    // Handed out again from any thread, given back on another: nothing new is made.
    for (int round = 0; round < 100; ++round) {
        FrameBuffer a = pool.get(), b = pool.get();
        EXPECT_EQ(a.size(), 4096u);
        std::thread([a = std::move(a), b = std::move(b)]() mutable {
            a = {};
            b = {};
        }).join();
    }
    EXPECT_EQ(pool.made(), 4u);
}

TEST(FramePoolTest, BlocksOutlivingTheirPoolAreFreedWhenTheyComeBack) {
    FrameBuffer held;
    {
        auto pool = std::make_shared<FramePool>(64, 4);
        held = pool->get();
        held[0] = 7;
    }
    EXPECT_EQ(held.at(0), 7);
    held = {};  // freed, not given back (a sanitizer run shows a leak or a use after free)
    FrameBuffer plain(3, 9);
    EXPECT_EQ(plain, FrameBuffer(std::vector<std::uint8_t>{9, 9, 9}));
    EXPECT_TRUE(FrameBuffer().empty());
}

}  // namespace
}  // namespace ruze::core
