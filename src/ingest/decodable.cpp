#include "ingest/decodable.h"

#include "ingest/tool_limits.h"
#include "playback/probes.h"

namespace ruze::ingest {

// The same probe the link sender's decoder stands behind, so that what ingest calls decodable is
// what the decode threads can play.
Decodable decode_test(const std::string& path, std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + tool_limits().decode_test;
    const std::optional<bool> needs_proxy = playback::decode_probe_frames_until(path, std::move(stop), deadline);
    if (!needs_proxy) return Decodable::OutOfTime;
    return *needs_proxy ? Decodable::No : Decodable::Yes;
}

}  // namespace ruze::ingest
