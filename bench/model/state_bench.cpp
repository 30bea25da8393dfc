// The cost of saving the whole library after a change, and of loading it at start-up, for a
// large library: 10,000 clips with 2000 peaks each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "model/serialize.h"
#include "model/state_store.h"

namespace {

// Times saving, formatting, parsing and loading one made-up library that all the benchmarks share.
// The first benchmark to run builds it through library(), which leaves peaks files and a state
// file on disk and keeps the state and its formatted text in memory. The saving and formatting
// runs start from the kept state, the raw write and the parse from the kept text, and the load run
// reads the disk again. Building happens before the timed loops, and throughput is worked out from
// the size of the text.
constexpr int kClips = 10000;
constexpr int kPeaks = 2000;

struct Library {
    std::string root;
    std::string proxy;
    ruze::model::State state;
    std::string text;

    Library() {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/ruze-model-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        ::setenv("LOCALAPPDATA", root.c_str(), 1);
        // The order matters: LOCALAPPDATA is pointed at the temporary root before the first app
        // data path is asked for.
        proxy = ruze::model::app_data_subdir("proxy");
        ruze::model::Scene scene = ruze::model::new_scene("Scene 1");
        for (int i = 0; i < kClips; ++i) {
            ruze::model::MediaItem m = ruze::model::new_media_item("Clip number " + std::to_string(i),
                                                                   ruze::model::MediaKind::LocalVideo,
                                                     "/home/op/Videos/show/clip_" + std::to_string(i) + ".mp4");
            m.local_path = m.source;
            m.proxy_path = proxy + "/" + m.id + ".mp4";
            m.thumbnail_path = ruze::model::app_data_subdir("thumbnails") + "/" + m.id + ".jpg";
            m.duration_secs = 12.345 + i;
            m.width = 1920;
            m.height = 1080;
            m.fps_num = 30000;
            m.fps_den = 1001;
            m.in_marker_secs = 0.5;
            m.tags = {"show", "act " + std::to_string(i % 5)};
            m.volume_scale = 0.8;
            std::vector<float> peaks(kPeaks);
            // Spreads the values over 0.000 to 0.999 and shifts them from clip to clip: for clip
            // 0, k = 1 gives 7919 % 1000 = 919, so 0.919.
            for (int k = 0; k < kPeaks; ++k) peaks[k] = static_cast<float>((k * 7919 + i) % 1000) / 1000.0f;
            (void)ruze::model::write_peaks_file(proxy, m.id, peaks);
            // Moved only after the peaks file is written, because the move gives the vector's
            // contents away.
            m.waveform_peaks = std::move(peaks);
            // The id is copied into the scene before the next line moves the item away.
            scene.media_ids.push_back(m.id);
            state.media.push_back(std::move(m));
        }
        // Read before the scene is moved into the state.
        state.active_scene_id = scene.id;
        state.scenes.push_back(std::move(scene));
        state.settings = ruze::model::default_settings();
        text = ruze::model::serialize_state_pretty(state);
        (void)ruze::model::save_state(state);
    }
    ~Library() {
        // With an error code, a failed removal does not throw out of the destructor, which would
        // end the program.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// The local static is built once, on the first call, however often the benchmark functions are
// entered, and its destructor removes the directory at exit.
Library& library() {
    static Library lib;
    return lib;
}

// Call it after the timed loop, when iterations() holds the number of rounds done. The counter is
// in decimal megabytes: 2,500,000 bytes show as 2.5.
void set_bytes(benchmark::State& st, std::size_t bytes) {
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(bytes));
    st.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

// What a change costs: formatting, writing, flushing and renaming the whole state file.
void BM_save_state(benchmark::State& st) {
    Library& lib = library();
    for (auto _ : st) {
        ruze::platform::Status s = ruze::model::save_state(lib.state);
        if (!s.ok()) st.SkipWithError(s.error().full().c_str());
    }
    set_bytes(st, lib.text.size());
}

// The same bytes written without formatting: the floor set by the file system.
void BM_write_same_bytes(benchmark::State& st) {
    Library& lib = library();
    std::string path = ruze::model::state_file_path();
    for (auto _ : st) {
        std::string err = ruze::model::write_file_atomically(path, lib.text);
        if (!err.empty()) st.SkipWithError(err.c_str());
    }
    set_bytes(st, lib.text.size());
}

// Formatting alone, into a kept buffer as save_state does.
void BM_serialize_state_pretty(benchmark::State& st) {
    Library& lib = library();
    // Declared outside the loop so that later rounds can reuse the memory the first one had to
    // allocate.
    std::string buffer;
    for (auto _ : st) {
        ruze::model::serialize_state_pretty_into(lib.state, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    set_bytes(st, lib.text.size());
}

void BM_deserialize_state(benchmark::State& st) {
    Library& lib = library();
    for (auto _ : st) {
        auto r = ruze::model::deserialize_state(lib.text);
        if (!r.ok()) st.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
    set_bytes(st, lib.text.size());
}

// Start-up: reading the library and every clip's peaks file.
void BM_load_state_and_peaks(benchmark::State& st) {
    Library& lib = library();
    for (auto _ : st) {
        auto r = ruze::model::load_state();
        // SkipWithError does not leave the loop by itself, and the lines below need a value in r.
        if (!r.ok()) {
            st.SkipWithError(r.error().full().c_str());
            break;
        }
        ruze::model::load_peaks(r.value(), lib.proxy);
        // Checks the last clip only, which keeps the test's cost out of the figure.
        if (!r.value().media.back().waveform_peaks) st.SkipWithError("peaks not loaded");
        benchmark::DoNotOptimize(r);
    }
    // The peaks add 10,000 * 2000 * 4 = 80,000,000 bytes to the text, so file_MB here is 80 more
    // than in the other benchmarks.
    set_bytes(st, lib.text.size() + static_cast<std::size_t>(kClips) * kPeaks * 4);
}

}  // namespace

BENCHMARK(BM_save_state)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_same_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_serialize_state_pretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deserialize_state)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_state_and_peaks)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
