// The NDI output's figures against the stand-in runtime, each beside its reference from the
// same run: fire to the first clip picture at the runtime beside libav's own open and first
// picture of the same file (the longest the output went without a picture meanwhile beside one
// frame period); the interval between pictures of a 1080p30 clip beside the ideal 33.333 ms;
// on a looping flash-and-beep clip, the gap at each loop restart and the sound-minus-picture
// offset of each flash, beside the ideal.
// Usage: output_bench [--fires N] [--seconds S] [--loop-seconds S] (default 20 fires, a 20 s
// clip, 30 s of looping; --loop-seconds 600 for the 10-minute run)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "output/ndi_worker.h"
#include "playback/av_decode.h"

namespace fs = std::filesystem;
using namespace ruze;
using namespace ruze::output;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

class QuietHost : public core::Host {
public:
    void emit(std::string_view event, std::string) override {
        if (event == core::event::ndi_clip_ended) ended = true;
    }
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int) override {}
    std::atomic<bool> ended{false};
};

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::vector<Json> read_log(const fs::path& p) {
    std::vector<Json> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
    return out;
}

// The first clip picture (not black) in the log, or null.
Json first_picture(const fs::path& log) {
    for (auto& c : read_log(log))
        if (c.is_object() && c["call"] == "video" && c["black"] == false) return c;
    return nullptr;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

void print_ms(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%-44s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
    std::printf("%-44s p50 %8.3f  p99 %8.3f  max %8.3f ms  (n=%zu)\n", what, at(0.5), at(0.99), v.back(), v.size());
}

bool make_clip(const fs::path& out, int seconds) {
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=30:duration=" + std::to_string(seconds) +
                      " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
                      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30 -c:a aac '" + out.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

// The reference for the first picture: libav alone on the same file, with the same steps the
// output uses (open, first video decoder, decode, fit into BGRA at the output size).
double libav_first_picture_ms(const std::string& clip) {
    namespace pb = ruze::playback;
    const auto t0 = Clock::now();
    auto fmt = pb::open_container(clip);
    if (!fmt) return -1;
    auto dec = pb::open_video_decoder(fmt.value().get());
    if (!dec) return -1;
    pb::PacketPtr pkt = pb::make_packet();
    pb::FramePtr frame = pb::make_frame();
    pb::Nv12Scaler scaler;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kW) * kH * 4);
    while (av_read_frame(fmt.value().get(), pkt.get()) >= 0) {
        const bool ours = pkt->stream_index == static_cast<int>(dec->stream_index);
        const int sent = ours ? avcodec_send_packet(dec->ctx.get(), pkt.get()) : -1;
        av_packet_unref(pkt.get());
        if (sent < 0) continue;
        if (avcodec_receive_frame(dec->ctx.get(), frame.get()) >= 0) {
            if (!pb::convert_to_bgra(scaler, frame.get(), kW, kH, out.data())) return -1;
            return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
    }
    return -1;
}

// A clip that flashes white for one frame and beeps (1 kHz) for the same 33.3 ms at the start
// of every second, black and silent otherwise.
bool make_flash_clip(const fs::path& out, int seconds) {
    const std::string d = std::to_string(seconds);
    std::string cmd = "ffmpeg -v error -y -f lavfi -i \"color=c=black:s=1920x1080:r=30:d=" + d +
                      ",geq=lum='if(lt(mod(N\\,30)\\,1)\\,235\\,16)':cb=128:cr=128\" -f lavfi -i "
                      "\"aevalsrc='if(lt(mod(t\\,1)\\,1/30)\\,0.8*sin(2*PI*1000*t)\\,0)|"
                      "if(lt(mod(t\\,1)\\,1/30)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d=" + d +
                      "\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30 -c:a aac -b:a 192k '" + out.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

// The looping flash-and-beep clip: at each restart the interval from the pass's last picture to
// the next pass's first (and the pictures repeated there), and for each flash the time from its
// picture to its beep's first loud sample, as a receiver playing sound on arrival hears it.
void loop_and_sync(NdiCommandChannel& channel, QuietHost& host, const fs::path& log, const std::string& clip,
                   int clip_seconds, int run_seconds) {
    std::ofstream(log, std::ios::trunc);
    NdiCommand::Play p;
    p.path = clip;
    p.clip_id = "flash";
    p.loop_mode = true;
    (void)channel.send(NdiCommand{p});
    std::this_thread::sleep_for(std::chrono::seconds(run_seconds));
    (void)channel.send(NdiCommand{NdiCommand::Stop{}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)host;

    std::vector<double> restart_gaps, offsets, steady;
    std::size_t restarts = 0, flashes = 0, unmatched = 0, repeats_at_restart = 0;
    const int per_pass = clip_seconds * 30;
    long long last_t = -1, flash_t = -1;
    int in_pass = 0;
    bool started = false;
    for (auto& c : read_log(log)) {
        if (!c.is_object()) continue;
        if (c["call"] == "video") {
            const bool white = c["center"][0].get<int>() > 200;
            if (!started && c["n"] != 30) continue;
            if (!started && !white) continue;  // the clip starts with a flash
            started = true;
            const long long t = c["t"].get<long long>();
            if (last_t >= 0) {
                const double gap = (t - last_t) / 1e6;
                if (in_pass == per_pass) {
                    if (!white) {
                        ++repeats_at_restart;
                        continue;  // the restart's gap runs to the next pass's first picture
                    }
                    restart_gaps.push_back((t - last_t) / 1e6);
                    ++restarts;
                    in_pass = 0;
                } else {
                    steady.push_back(gap);
                }
            }
            if (white) {
                if (flash_t >= 0) ++unmatched;
                flash_t = t;
                ++flashes;
            }
            last_t = t;
            ++in_pass;
        } else if (c["call"] == "audio" && started && flash_t >= 0) {
            if (c["planes"][0]["peak"].get<double>() < 0.1) continue;
            offsets.push_back((c["t"].get<long long>() - flash_t) / 1e6);
            flash_t = -1;
        }
    }
    std::printf("looping %d s flash-and-beep clip for %d s: %zu restarts, %zu flashes (%zu without a beep), "
                "%zu pictures repeated at restarts\n",
                clip_seconds, run_seconds, restarts, flashes, unmatched, repeats_at_restart);
    print_ms("loop restart: last picture to next pass's first", restart_gaps);
    print_ms("within a pass: picture to picture", steady);
    std::printf("%-44s p50 %8.3f  p99 %8.3f  max %8.3f ms\n", "ideal (reference)", 1000.0 / 30, 1000.0 / 30,
                1000.0 / 30);
    print_ms("sound minus picture, per flash", offsets);
    std::printf("%-44s p50 %8.3f  p99 %8.3f  max %8.3f ms\n", "ideal (reference)", 0.0, 0.0, 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    int fires = 20, seconds = 20, loop_seconds = 30;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--fires") == 0) fires = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--loop-seconds") == 0) loop_seconds = std::atoi(argv[++i]);
    }
    const fs::path dir = fs::temp_directory_path() / ("ruze-output-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path log = dir / "calls.jsonl";
    ::setenv("NDI_RUNTIME_DIR_V6", RUZE_NDI_TEST_RUNTIME_DIR, 1);
    ::setenv("NDI_TEST_RUNTIME_LOG", log.c_str(), 1);
    ::setenv("NDI_TEST_RUNTIME_LIGHT", "1", 1);
    const std::string short_clip = (dir / "short.mp4").string(), long_clip = (dir / "long.mp4").string();
    const std::string flash_clip = (dir / "flash.mp4").string();
    if (!make_clip(short_clip, 5) || !make_clip(long_clip, seconds) || !make_flash_clip(flash_clip, 3)) {
        std::fprintf(stderr, "could not make the clips with ffmpeg\n");
        return 1;
    }

    auto sender = open_ndi_sender("Bench", kW, kH);
    if (!sender) return 1;
    auto channel = std::make_shared<NdiCommandChannel>();
    QuietHost host;
    std::thread worker([&, s = std::move(sender.value())]() mutable {
        NdiCommandSource src(channel);
        run_ndi_worker(std::move(s), NdiWorkerConfig{kW, kH, {"ffmpeg", "ffprobe"}}, src, host,
                       std::make_shared<core::ClipVolumes>(), std::make_shared<core::LoopFlags>());
    });
    auto play = [&](const std::string& path) {
        NdiCommand::Play p;
        p.path = path;
        p.clip_id = "bench";
        p.frame_rate = FrameRate{30, 1};
        (void)channel->send(NdiCommand{p});
    };
    auto black_again = [&] {
        for (auto& c : read_log(log))
            if (c.is_object() && c["call"] == "video" && c["black"] == true && c["t"].get<long long>() > 0) return true;
        return false;
    };

    std::printf("NDI output, %ux%u BGRA, stand-in runtime (clocked video)\n", kW, kH);
    std::vector<double> fire_ms, libav_ms, dark_ms;
    for (int i = 0; i < fires; ++i) {
        std::ofstream(log, std::ios::trunc);
        const long long t0 = now_ns();
        play(short_clip);
        if (!wait_until([&] { return !first_picture(log).is_null(); }, std::chrono::seconds(10))) break;
        fire_ms.push_back((first_picture(log)["t"].get<long long>() - t0) / 1e6);
        // The longest the output went without any picture from the fire to the clip's picture.
        long long prev = -1;
        double dark = 0;
        for (auto& c : read_log(log)) {
            if (!c.is_object() || c["call"] != "video") continue;
            if (prev >= 0) dark = std::max(dark, (c["t"].get<long long>() - prev) / 1e6);
            prev = c["t"].get<long long>();
            if (c["black"] == false) break;
        }
        dark_ms.push_back(dark);
        (void)channel->send(NdiCommand{NdiCommand::Stop{}});
        std::ofstream(log, std::ios::trunc);
        wait_until(black_again, std::chrono::seconds(5));
        libav_ms.push_back(libav_first_picture_ms(short_clip));
    }
    print_ms("fire to first clip picture at the runtime", fire_ms);
    print_ms("libav open + first picture (reference)", libav_ms);
    print_ms("longest time without a picture, per fire", dark_ms);
    std::printf("%-44s p50 %8.3f  p99 %8.3f  max %8.3f ms\n", "one frame period (reference)", 1000.0 / 30,
                1000.0 / 30, 1000.0 / 30);

    std::ofstream(log, std::ios::trunc);
    host.ended = false;
    play(long_clip);
    wait_until([&] { return host.ended.load(); }, std::chrono::seconds(seconds + 30));
    std::vector<Json> pictures;
    for (auto& c : read_log(log))
        if (c.is_object() && c["call"] == "video" && c["black"] == false) pictures.push_back(c);
    std::vector<double> gaps;
    std::size_t repeats = 0;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        gaps.push_back((pictures[i]["t"].get<long long>() - pictures[i - 1]["t"].get<long long>()) / 1e6);
        repeats += pictures[i]["sum"] == pictures[i - 1]["sum"];
    }
    const long expected = static_cast<long>(seconds) * 30;
    std::printf("%d s clip at 30/1: %zu pictures sent of %ld (%ld missing), %zu repeated\n", seconds, pictures.size(),
                expected, expected - static_cast<long>(pictures.size()), repeats);
    print_ms("interval between clip pictures", gaps);
    std::printf("%-44s p50 %8.3f  p99 %8.3f  max %8.3f ms\n", "ideal schedule (reference)", 1000.0 / 30, 1000.0 / 30,
                1000.0 / 30);

    loop_and_sync(*channel, host, log, flash_clip, 3, loop_seconds);

    channel->close();
    worker.join();
    fs::remove_all(dir);
    return 0;
}
