// A stand-in NDI runtime for the tests: the SDK's seven entry points, each call written as one
// JSON line to the file named by NDI_TEST_RUNTIME_LOG. Clocked video is paced to the frame rate
// the frame declares, as the vendor's runtime does. NDI_TEST_RUNTIME_FAIL=initialize makes
// NDIlib_initialize answer false; =create makes NDIlib_send_create answer null.
// NDI_TEST_RUNTIME_LIGHT=1 checks only every 8th row of each picture (the checksum and "black"
// then cover those rows), for benchmarks at full size. NDI_TEST_RUNTIME_SAMPLES=1 writes every
// audio sample too ("samples": one array per plane), for tests that compare sound exactly.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ndi_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Instance {
    std::string name;
    bool clock_video = false;
    bool have_due = false;
    Clock::time_point due;
};

std::mutex g_log_mutex;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void log_line(const std::string& body) {
    const char* path = std::getenv("NDI_TEST_RUNTIME_LOG");
    if (!path || !*path) return;
    std::lock_guard lock(g_log_mutex);
    FILE* f = std::fopen(path, "a");
    if (!f) return;
    std::fprintf(f, "{%s,\"t\":%lld}\n", body.c_str(), now_ns());
    std::fclose(f);
}

bool fail(const char* what) {
    const char* v = std::getenv("NDI_TEST_RUNTIME_FAIL");
    return v && std::strcmp(v, what) == 0;
}

std::string quoted(const char* s) {
    if (!s) return "null";
    std::string out = "\"";
    for (const char* p = s; *p; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    return out + "\"";
}

// The code's four characters, or its number when they are not all printable.
std::string fourcc(int code) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((static_cast<unsigned>(code) >> (8 * i)) & 0xff);
        if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') return std::to_string(static_cast<unsigned>(code));
        s += c;
    }
    return s;
}

std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

void record_video(const char* call, const Instance* inst, const NDIlib_video_frame_v2_t* f) {
    std::string body = std::string("\"call\":\"") + call + "\",\"name\":" + quoted(inst ? inst->name.c_str() : nullptr);
    body += ",\"w\":" + std::to_string(f->xres) + ",\"h\":" + std::to_string(f->yres);
    body += ",\"fourcc\":\"" + fourcc(f->FourCC) + "\",\"n\":" + std::to_string(f->frame_rate_N) +
            ",\"d\":" + std::to_string(f->frame_rate_D);
    body += ",\"aspect\":" + num(f->picture_aspect_ratio) + ",\"format\":" + std::to_string(f->frame_format_type);
    body += ",\"stride\":" + std::to_string(f->line_stride_in_bytes) + ",\"timecode\":" + std::to_string(f->timecode);
    body += ",\"metadata\":" + quoted(f->p_metadata) + ",\"has_data\":" + (f->p_data ? "true" : "false");
    if (f->p_data && f->xres > 0 && f->yres > 0 && f->line_stride_in_bytes >= f->xres * 4) {
        // One pass over the picture: a checksum, whether it is opaque black, and the centre pixel.
        unsigned long long sum = 1469598103934665603ull;
        bool black = true;
        const char* light = std::getenv("NDI_TEST_RUNTIME_LIGHT");
        const int step = light && *light == '1' ? 8 : 1;
        for (int y = 0; y < f->yres; y += step) {
            const std::uint8_t* row = f->p_data + static_cast<std::size_t>(y) * f->line_stride_in_bytes;
            for (int x = 0; x < f->xres; ++x) {
                std::uint32_t px;
                std::memcpy(&px, row + 4 * x, 4);
                black = black && px == 0xff000000u;
                sum = (sum ^ px) * 1099511628211ull;
            }
        }
        const std::uint8_t* c = f->p_data + static_cast<std::size_t>(f->yres / 2) * f->line_stride_in_bytes + 4 * (f->xres / 2);
        body += ",\"sum\":\"" + std::to_string(sum) + "\",\"black\":" + (black ? "true" : "false");
        body += ",\"center\":[" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
                std::to_string(c[3]) + "]";
    }
    log_line(body);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool NDIlib_initialize(void) {
    bool ok = !fail("initialize");
    log_line(std::string("\"call\":\"initialize\",\"ok\":") + (ok ? "true" : "false"));
    return ok;
}

__attribute__((visibility("default"))) void NDIlib_destroy(void) { log_line("\"call\":\"destroy\""); }

__attribute__((visibility("default"))) NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* s) {
    std::string body = "\"call\":\"send_create\",\"name\":" + quoted(s ? s->p_ndi_name : nullptr) +
                       ",\"groups\":" + quoted(s ? s->p_groups : nullptr) +
                       ",\"clock_video\":" + (s && s->clock_video ? "true" : "false") +
                       ",\"clock_audio\":" + (s && s->clock_audio ? "true" : "false");
    if (!s || fail("create")) {
        log_line(body + ",\"ok\":false");
        return nullptr;
    }
    log_line(body + ",\"ok\":true");
    auto* inst = new Instance;
    inst->name = s->p_ndi_name ? s->p_ndi_name : "";
    inst->clock_video = s->clock_video;
    return inst;
}

__attribute__((visibility("default"))) void NDIlib_send_destroy(NDIlib_send_instance_t p) {
    auto* inst = static_cast<Instance*>(p);
    log_line("\"call\":\"send_destroy\",\"name\":" + quoted(inst ? inst->name.c_str() : nullptr));
    delete inst;
}

__attribute__((visibility("default"))) void NDIlib_send_send_video_v2(NDIlib_send_instance_t p,
                                                                       const NDIlib_video_frame_v2_t* f) {
    auto* inst = static_cast<Instance*>(p);
    if (inst && inst->clock_video && f && f->frame_rate_N > 0 && f->frame_rate_D > 0) {
        // Release frames one period apart; a caller that fell more than a period behind
        // restarts the clock rather than getting a burst.
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * f->frame_rate_D / f->frame_rate_N);
        const auto now = Clock::now();
        if (!inst->have_due || inst->due + period < now) inst->due = now;
        std::this_thread::sleep_until(inst->due);
        inst->due += period;
        inst->have_due = true;
    }
    record_video("video", inst, f);
}

__attribute__((visibility("default"))) void NDIlib_send_send_video_async_v2(NDIlib_send_instance_t p,
                                                                             const NDIlib_video_frame_v2_t* f) {
    record_video("video_async", static_cast<Instance*>(p), f);
}

__attribute__((visibility("default"))) void NDIlib_send_send_audio_v3(NDIlib_send_instance_t p,
                                                                       const NDIlib_audio_frame_v3_t* f) {
    auto* inst = static_cast<Instance*>(p);
    std::string body = "\"call\":\"audio\",\"name\":" + quoted(inst ? inst->name.c_str() : nullptr);
    body += ",\"rate\":" + std::to_string(f->sample_rate) + ",\"channels\":" + std::to_string(f->no_channels) +
            ",\"samples\":" + std::to_string(f->no_samples) + ",\"fourcc\":\"" + fourcc(f->FourCC) +
            "\",\"stride\":" + std::to_string(f->channel_stride_in_bytes) +
            ",\"timecode\":" + std::to_string(f->timecode) + ",\"metadata\":" + quoted(f->p_metadata);
    if (f->p_data && f->no_channels > 0 && f->no_samples > 0) {
        // Per plane: the peak and the mean, which show the level and the channel order.
        body += ",\"planes\":[";
        for (int ch = 0; ch < f->no_channels; ++ch) {
            const auto* plane = reinterpret_cast<const float*>(f->p_data + static_cast<std::size_t>(ch) * f->channel_stride_in_bytes);
            float peak = 0;
            double mean = 0;
            for (int i = 0; i < f->no_samples; ++i) {
                peak = std::max(peak, std::fabs(plane[i]));
                mean += plane[i];
            }
            mean /= f->no_samples;
            if (ch) body += ",";
            body += "{\"peak\":" + num(peak) + ",\"mean\":" + num(mean) + "}";
        }
        body += "]";
        const char* samples = std::getenv("NDI_TEST_RUNTIME_SAMPLES");
        if (samples && *samples == '1') {
            body += ",\"samples\":[";
            for (int ch = 0; ch < f->no_channels; ++ch) {
                const auto* plane = reinterpret_cast<const float*>(f->p_data + static_cast<std::size_t>(ch) * f->channel_stride_in_bytes);
                body += ch ? ",[" : "[";
                for (int i = 0; i < f->no_samples; ++i) body += (i ? "," : "") + num(plane[i]);
                body += "]";
            }
            body += "]";
        }
    }
    log_line(body);
}

}  // extern "C"
