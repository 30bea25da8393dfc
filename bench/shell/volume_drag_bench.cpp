// Stop and a fire through the real dispatcher of a whole application without a window, with a
// library of 3,000 and of 50,000 clips: idle, while a clip card's volume is dragged at 50 and at
// 200 changes a second, while another clip is fired 10 times a second (what the outputs alone
// add), while 10 files are imported, and with a drag, the import and those fires together; each
// row beside the idle row of the same run and beside a reference taken in the same moments: a
// round trip to a thread of our own that does nothing, what the machine's load alone costs. A stand-in for the page
// reloads the full state after every "media-updated", as the page does. Then 100 bursts of 8
// volume changes for one clip, sent at once while files are imported: how many kept the last
// value in the live table, in memory and in the state file. Goal: every row's p99 within twice
// the idle row's and under 50 ms on a quiet machine; 100 of 100 bursts kept.
//   shell_volume_drag_bench [clips...]   (default 3000 50000)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "gui_tests/app_process.h"
#include "ingest/job_registry.h"
#include "model/state_store.h"
#include "shell/dispatcher.h"
#include "shell/headless_host.h"
#include "shell/shutdown.h"
#include "shell/startup.h"
#include "bench_calls.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ruze;
using namespace ruze::bench;

// The page's side of "media-updated": each one seen asks for a reload.
class PageHost : public shell::HeadlessHost {
public:
    PageHost() : shell::HeadlessHost(nullptr) {}
    void emit(std::string_view event, std::string) override {
        if (event == "media-updated") ++updates;
    }
    std::atomic<long> updates{0};
};

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "load %.1f %.1f %.1f", one, five, fifteen);
    return text;
}

// Runs fn on a thread of its own until stopped.
class Background {
public:
    explicit Background(std::function<void(const std::atomic<bool>& on)> fn) : t_([this, fn] { fn(on_); }) {}
    ~Background() {
        on_ = false;
        t_.join();
    }

private:
    std::atomic<bool> on_{true};
    std::thread t_;
};

// Calls sent at `rate` a second without waiting for their answers, as the page sends a drag's.
void send_at(core::AppState& app, core::Host& host, int rate, const std::atomic<bool>& on,
             const std::function<std::pair<std::string, std::string>(int)>& call) {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = Clock::now();
    std::vector<std::unique_ptr<Call>> pending;
    for (int i = 0; on; ++i) {
        auto [name, args] = call(i);
        pending.push_back(invoke(app, host, name, args));
        next += period;
        std::this_thread::sleep_until(next);
    }
    for (auto& c : pending) c->answered.wait();
}

std::string volume_args(const std::string& id, double v) {
    return R"({"id":")" + id + R"(","vol":)" + std::to_string(v) + "}";
}

// The same-run reference: a round trip to a waiting thread of our own that does nothing, what
// the machine's load alone costs a hand-over to a thread of normal priority and back.
class Echo {
public:
    Echo() : t_([this] { serve(); }) {}
    ~Echo() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    double round_trip() {
        const auto t0 = Clock::now();
        std::unique_lock lock(m_);
        const long sent = ++asked_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return answered_ == sent; });
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }

private:
    void serve() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || asked_ != answered_; });
            if (stop_) return;
            answered_ = asked_;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    long asked_ = 0, answered_ = 0;
    bool stop_ = false;
    std::thread t_;
};

struct Row {
    Figures stop, fire, echo;
};

// A Stop, a fire of clip0 and the reference every 100 ms while busy() holds, for at least
// `least`. Each of the three comes first in turn: the first after a tick wakes with whatever
// else wakes then.
Row measure(core::AppState& app, core::Host& host, std::chrono::milliseconds least,
            const std::function<bool()>& busy = [] { return false; }) {
    static Echo echo;
    std::vector<double> stop, fire, ref;
    const std::function<void()> one[] = {
        [&] { stop.push_back(round_trip(app, host, "stop_video", "{}")); },
        [&] { fire.push_back(round_trip(app, host, "play_to_ndi", R"({"id":"clip0","force":true})")); },
        [&] { ref.push_back(echo.round_trip()); },
    };
    const auto t0 = Clock::now();
    auto next = t0;
    for (int k = 0; Clock::now() - t0 < least || (busy() && Clock::now() - t0 < 120s); ++k) {
        for (int i = 0; i < 3; ++i) one[(k + i) % 3]();
        next += 100ms;
        std::this_thread::sleep_until(next);
    }
    return {figures(stop), figures(fire), figures(ref)};
}

// Imports copies of the media files under fresh names through the page's command.
void import_files(core::AppState& app, core::Host& host, const std::vector<fs::path>& media, const fs::path& into,
                  const std::string& tag) {
    fs::create_directories(into);
    for (std::size_t i = 0; i < media.size(); ++i) {
        const fs::path copy = into / (tag + "-" + std::to_string(i) + ".mp4");
        fs::copy_file(media[i], copy, fs::copy_options::overwrite_existing);
        invoke(app, host, "add_local_media", R"({"path":")" + copy.string() + R"("})")->answered.wait();
    }
}

// The volume that the state file holds for a clip, found in its text; -1 when not found.
double filed_volume(const std::string& id) {
    std::ifstream in(model::state_file_path());
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    const std::size_t at = text.find("\"id\": \"" + id + "\"");
    if (at == std::string::npos) return -1;
    const std::string key = "\"volume_scale\": ";
    const std::size_t v = text.find(key, at);
    return v == std::string::npos ? -1 : std::strtod(text.c_str() + v + key.size(), nullptr);
}

double shown_volume(core::AppState& app, core::Host& host, const std::string& id) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto got = reply->get_future();
    shell::invoke_handler(app, host, "get_media_item", R"({"id":")" + id + R"("})",
                          [reply](bool, std::string json) { reply->set_value(std::move(json)); });
    const std::string json = got.get();
    const std::string key = "\"volume_scale\":";
    const std::size_t v = json.find(key);
    return v == std::string::npos ? -1 : std::strtod(json.c_str() + v + key.size(), nullptr);
}

double live_volume(core::AppState& app, const std::string& id) {
    std::lock_guard lock(app.clip_volumes->mutex);
    auto it = app.clip_volumes->value.find(id);
    return it == app.clip_volumes->value.end() ? -1 : it->second;
}

void run(core::AppState& app, PageHost& host, int clips, const std::vector<fs::path>& media, const fs::path& work) {
    {
        std::lock_guard lock(app.library->mutex);
        model::State& st = app.library->state;
        st.media.clear();
        model::Scene scene = model::new_scene("Scene 1");
        for (int i = 0; i < clips; ++i) {
            model::MediaItem m;
            m.id = "clip" + std::to_string(i);
            m.name = "Clip number " + std::to_string(i) + " of the evening show";
            // The fired clips play a real file; the others name files that are not there.
            m.local_path = i < 3 ? media[0].string() : (work / ("media/clip" + std::to_string(i) + ".mp4")).string();
            m.duration_secs = 60.0 + i;
            m.tags = {"show", "evening", "take " + std::to_string(i % 7)};
            st.media.push_back(m);
            scene.media_ids.push_back(m.id);
        }
        st.active_scene_id = scene.id;
        st.scenes = {scene};
    }
    if (!core::save_library(*app.library)) std::exit(1);
    std::printf("\n%d clips, state file %.1f MB, %s\n", clips, double(fs::file_size(model::state_file_path())) / 1e6,
                load_average().c_str());

    // The page: a reload (full state with peak revisions, then the tags) after each update seen.
    Background page([&](const std::atomic<bool>& on) {
        long seen = host.updates.load();
        while (on) {
            if (host.updates.load() != seen) {
                seen = host.updates.load();
                invoke(app, host, "get_full_state", R"({"peakRevisions":true})")->answered.wait();
                invoke(app, host, "get_all_tags", "{}")->answered.wait();
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    auto importing = [] { return ingest::running_job_count() != 0; };
    auto drag = [&](int rate) {
        return [&app, &host, rate](const std::atomic<bool>& on) {
            send_at(app, host, rate, on, [](int i) {
                return std::make_pair(std::string("set_clip_volume"), volume_args("clip1", 0.5 + 0.4 * ((i % 100) / 100.0)));
            });
        };
    };
    const Row idle = measure(app, host, 10s);
    auto print = [&](const std::string& what, const Row& r, const std::string& more = "") {
        auto line = [&](const char* cmd, const Figures& b, const Figures& i) {
            std::printf("  %-30s %-12s p50 %7.2f  p99 %7.2f  max %8.2f ms | idle p50 %6.2f  p99 %6.2f  max %7.2f ms\n",
                        what.c_str(), cmd, b.p50, b.p99, b.max, i.p50, i.p99, i.max);
        };
        line("stop_video", r.stop, idle.stop);
        line("play_to_ndi", r.fire, idle.fire);
        line("reference", r.echo, idle.echo);
        std::printf("  %-30s %s%s\n", "", more.c_str(), load_average().c_str());
    };
    print("idle", idle);
    for (int rate : {50, 200}) {
        Row r;
        {
            Background dragging(drag(rate));
            r = measure(app, host, 10s);
        }
        print("drag at " + std::to_string(rate) + " changes/s", r);
    }
    auto fires = [&](const std::atomic<bool>& on) {
        std::this_thread::sleep_for(50ms);  // between the measured ticks
        send_at(app, host, 10, on, [](int) {
            return std::make_pair(std::string("play_to_ndi"), std::string(R"({"id":"clip2","force":true})"));
        });
    };
    {
        // What the outputs alone add: another clip fired 10 times a second, the library left alone.
        Row r;
        {
            Background firing(fires);
            r = measure(app, host, 10s);
        }
        print("fires of another clip 10/s", r);
    }
    {
        const auto t0 = Clock::now();
        import_files(app, host, media, work / "import", std::to_string(clips) + "-c");
        const Row r = measure(app, host, 10s, importing);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        char more[96];
        std::snprintf(more, sizeof more, "the 10 files imported within %.1f s, ", secs);
        print("import of 10 files", r, more);
    }
    {
        Row r;
        {
            Background dragging(drag(200));
            Background firing(fires);
            import_files(app, host, media, work / "import", std::to_string(clips) + "-d");
            r = measure(app, host, 10s, importing);
        }
        print("drag 200/s + import + fires", r);
    }

    // Bursts of 8 volume changes for clip5, sent at once, while 10 more files are imported.
    import_files(app, host, media, work / "import", std::to_string(clips) + "-e");
    int kept = 0, live_ok = 0, shown_ok = 0, filed_ok = 0;
    constexpr int kBursts = 100;
    std::vector<double> settle_ms;
    for (int b = 0; b < kBursts; ++b) {
        std::vector<std::unique_ptr<Call>> burst;
        std::string last_text;
        for (int i = 0; i < 8; ++i) {
            last_text = std::to_string(0.2 + b * 0.005 + i * 0.0001);
            burst.push_back(invoke(app, host, "set_clip_volume", R"({"id":"clip5","vol":)" + last_text + "}"));
        }
        for (auto& c : burst) c->answered.wait();
        const double last = std::stod(last_text);
        const bool live = live_volume(app, "clip5") == last;
        const double in_memory = shown_volume(app, host, "clip5");
        const bool shown = in_memory == last;
        // The file once the save after the burst has landed: when it holds what memory holds.
        const auto t0 = Clock::now();
        double on_disk = filed_volume("clip5");
        while (on_disk != in_memory && Clock::now() - t0 < 20s) {
            std::this_thread::sleep_for(20ms);
            on_disk = filed_volume("clip5");
        }
        const bool filed = on_disk == last;
        settle_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        live_ok += live;
        shown_ok += shown;
        filed_ok += filed;
        kept += live && shown && filed;
    }
    const Figures s = figures(settle_ms);
    std::printf("  bursts of 8 volume changes during an import: last value kept in %d of %d (live table %d, memory %d, "
                "file %d); in the file after p50 %.0f  max %.0f ms; %s\n",
                kept, kBursts, live_ok, shown_ok, filed_ok, s.p50, s.max, load_average().c_str());
    while (importing()) std::this_thread::sleep_for(50ms);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {3000, 50000};

    const fs::path work = fs::temp_directory_path() / ("ruze-volume-drag-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "data" / "dorv-ruze");
    ::setenv("LOCALAPPDATA", (work / "data").c_str(), 1);
    // Ten small clips to import (a picture and a tone), the first also fired.
    std::vector<fs::path> media;
    for (int i = 0; i < 10; ++i) {
        media.push_back(work / ("source-" + std::to_string(i) + ".mp4"));
        core::ToolCommand make;
        make.program = "ffmpeg";
        make.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=320x180:rate=25:duration=10", "-f", "lavfi", "-i",
                     "sine=frequency=" + std::to_string(300 + 40 * i) + ":duration=10", "-c:v", "libx264",
                     "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", media.back().string()};
        make.err = core::Stream::Capture;
        if (const core::ToolRun r = core::run_tool(make); !r.succeeded()) {
            std::fprintf(stderr, "ffmpeg: %s\n", r.err.c_str());
            return 1;
        }
    }

    model::State st;
    model::Settings s = model::default_settings();
    s.announce_name = "ruze-volume-drag-bench-" + std::to_string(::getpid());
    s.output_width = 320;
    s.output_height = 180;
    s.ndi_enabled = false;
    s.api_port = ruze::test::free_port();
    s.qzm_video_codec = "raw";
    s.proxy_media_path = (work / "proxies").string();
    s.thumbnail_cache_path = (work / "thumbs").string();
    s.download_path = (work / "downloads").string();
    st.settings = s;
    if (!model::save_state(st)) return 1;

    PageHost host;
    auto app = shell::setup_app(host);
    std::printf("round trips through the dispatcher of a Stop and a fire, and the reference, every 100 ms for at "
                "least 10 s\n");
    for (int clips : sizes) run(*app, host, clips, media, work);

    const auto left = shell::shutdown_app(*app);
    std::error_code ec;
    fs::remove_all(work, ec);
    shell::leave_process(0, left);
}
