// The NDI output's figures against the stand-in runtime, each beside its reference from the
// same run: fire to the first clip picture at the runtime beside ffmpeg's own first frame; the
// interval between pictures of a 60 s 1080p30 clip beside the ideal 33.333 ms; the CPU time our
// own code spends per 1080p frame (pipe read, sound conversion) beside a plain memcpy of it.
// Usage: output_bench [--fires N] [--seconds S] (default 20 fires, a 20 s clip)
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

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ingest/process.h"
#include "output/ndi_worker.h"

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

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

bool make_clip(const fs::path& out, int seconds) {
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=30:duration=" + std::to_string(seconds) +
                      " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
                      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30 -c:a aac '" + out.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

// The reference for the first frame: ffmpeg alone, started with the same command line, until
// its first whole picture is in.
double ffmpeg_first_frame_ms(const std::string& clip) {
    ingest::ToolCommand cmd;
    cmd.program = "ffmpeg";
    cmd.args = video_reader_args(clip, 0.0, std::nullopt, kW, kH);
    cmd.out = ingest::Stream::Capture;
    const auto t0 = Clock::now();
    auto p = ingest::ToolProcess::start(cmd);
    if (!p) return -1;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(kW) * kH * 4);
    std::size_t have = 0;
    while (have < buf.size()) {
        ssize_t n = ::read(p.value().out_fd(), buf.data() + have, buf.size() - have);
        if (n <= 0) return -1;
        have += static_cast<std::size_t>(n);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Our own work per frame in the clip reader: the frame read from the pipe into the buffer that
// is sent, and one chunk of sound through volume, level and the planar copy.
void cpu_per_frame(int frames) {
    const std::size_t size = static_cast<std::size_t>(kW) * kH * 4;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    std::thread writer([&] {
        std::vector<std::uint8_t> src(size, 0x5a);
        for (int f = 0; f < frames; ++f)
            for (std::size_t off = 0; off < size;) {
                ssize_t n = ::write(fds[1], src.data() + off, size - off);
                if (n <= 0) return;
                off += static_cast<std::size_t>(n);
            }
        ::close(fds[1]);
    });
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::vector<std::uint8_t> buf(size);
    AudioChunk chunk(kChunkSamples, 0.25f);
    PlanarAudio planar;
    std::vector<double> ours;
    for (int f = 0; f < frames; ++f) {
        const double c0 = thread_cpu_ms();
        std::size_t have = 0;
        while (have < size) {
            pollfd p{fds[0], POLLIN, 0};
            ::poll(&p, 1, 4);
            ssize_t n = ::read(fds[0], buf.data() + have, size - have);
            if (n > 0) have += static_cast<std::size_t>(n);
        }
        AudioChunk c = chunk;
        (void)apply_volume_and_level(c, 0.8f);
        to_planar(c, planar);
        ours.push_back(thread_cpu_ms() - c0);
    }
    writer.join();
    ::close(fds[0]);

    std::vector<std::uint8_t> a(size, 1), b(size);
    std::vector<double> copy;
    for (int f = 0; f < frames; ++f) {
        const double c0 = thread_cpu_ms();
        std::memcpy(b.data(), a.data(), size);
        asm volatile("" : : "r"(b.data()) : "memory");
        copy.push_back(thread_cpu_ms() - c0);
    }
    print_ms("CPU per 1080p frame, our read + sound", ours);
    print_ms("CPU per 1080p frame, memcpy (reference)", copy);
}

}  // namespace

int main(int argc, char** argv) {
    int fires = 20, seconds = 20;  // --seconds 60 for the full-length figure
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--fires") == 0) fires = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[++i]);
    }
    const fs::path dir = fs::temp_directory_path() / ("ruze-output-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path log = dir / "calls.jsonl";
    ::setenv("NDI_RUNTIME_DIR_V6", RUZE_NDI_TEST_RUNTIME_DIR, 1);
    ::setenv("NDI_TEST_RUNTIME_LOG", log.c_str(), 1);
    ::setenv("NDI_TEST_RUNTIME_LIGHT", "1", 1);
    const std::string short_clip = (dir / "short.mp4").string(), long_clip = (dir / "long.mp4").string();
    if (!make_clip(short_clip, 5) || !make_clip(long_clip, seconds)) {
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
    std::vector<double> fire_ms, ffmpeg_ms;
    for (int i = 0; i < fires; ++i) {
        std::ofstream(log, std::ios::trunc);
        const long long t0 = now_ns();
        play(short_clip);
        if (!wait_until([&] { return !first_picture(log).is_null(); }, std::chrono::seconds(10))) break;
        fire_ms.push_back((first_picture(log)["t"].get<long long>() - t0) / 1e6);
        (void)channel->send(NdiCommand{NdiCommand::Stop{}});
        std::ofstream(log, std::ios::trunc);
        wait_until(black_again, std::chrono::seconds(5));
        ffmpeg_ms.push_back(ffmpeg_first_frame_ms(short_clip));
    }
    print_ms("fire to first clip picture at the runtime", fire_ms);
    print_ms("ffmpeg alone to its first frame (reference)", ffmpeg_ms);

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

    channel->close();
    worker.join();
    cpu_per_frame(120);
    fs::remove_all(dir);
    return 0;
}
