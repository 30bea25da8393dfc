/*
 * Turns published sender state into JSON text: one object with the output status, one array with a
 * row per receiver. Each builder writes through a JSON writer into a string of its own, so calls
 * share nothing.
 */
#include "qzm_sender/output_status.h"

#include "model/json.h"

namespace ruze::qzm_sender {

std::optional<std::uint64_t> latency_ms_from_us(std::uint64_t us) {
    if (us == 0) return std::nullopt;
    // Adding 500 before the division rounds to the nearest millisecond: 1,499 gives 1 and 1,500
    // gives 2. From 1 to 499 the result is 0, which the next line lifts to 1 so that a measured
    // latency stays distinct from none.
    const std::uint64_t ms = (us + 500) / 1000;
    return ms == 0 ? 1 : ms;
}

namespace {
// Appends to an array the caller has opened, which lets two lists share one array.
void rows(model::json::Writer& w, const std::vector<PublishedReceiver>& list, const char* stream) {
    for (const auto& r : list) {
        w.begin_object();
        w.key("stream");
        w.string(stream);
        w.key("transport");
        w.string(r.shm ? "SHM" : "UDP");
        w.key("addr");
        w.string_or_null(r.addr);
        w.key("latency_ms");
        w.unsigned_or_null(r.latency_ms);
        w.end_object();
    }
}
}  // namespace

std::string output_status_json(const SenderStatus& s) {
    std::string out;
    model::json::Writer w(out, false);
    w.begin_object();
    w.key("shm_available");
    w.boolean(s.shm_available);
    w.key("qzm_video_receivers");
    w.unsigned_integer(s.program_receivers);
    w.key("qzm_audio_receivers");
    w.unsigned_integer(s.audio_receivers);
    w.key("qzm_shm_receivers");
    w.unsigned_integer(s.shm_receivers);
    w.key("ndi_available");
    w.boolean(s.ndi_available);
    w.key("shm_latency_ms");
    w.unsigned_or_null(latency_ms_from_us(s.shm_latency_us));
    w.key("udp_latency_ms");
    w.unsigned_or_null(latency_ms_from_us(s.udp_latency_us));
    w.end_object();
    return out;
}

std::string receiver_rows_json(const std::vector<PublishedReceiver>& program,
                               const std::vector<PublishedReceiver>& audio) {
    std::string out;
    model::json::Writer w(out, false);
    w.begin_array();
    rows(w, program, "video");
    rows(w, audio, "audio");
    w.end_array();
    return out;
}

}  // namespace ruze::qzm_sender
