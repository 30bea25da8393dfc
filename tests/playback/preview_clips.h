// Clips made with ffmpeg's lavfi sources once per test program, for the preview player tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/process.h"

namespace ruze::playback::testing {

inline std::filesystem::path make_temp_dir(const std::string& tag) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("ruze-" + tag + "-" + std::to_string(getpid()) + "-XXXXXX")).string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    return p;
}

inline void ffmpeg(std::vector<std::string> args) {
    core::ToolCommand c;
    c.program = "ffmpeg";
    c.args = {"-hide_banner", "-loglevel", "error", "-y"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.err = core::Stream::Capture;
    core::ToolRun r = core::run_tool(c);
    if (!r.succeeded()) throw std::runtime_error("making test media failed: " + r.err);
}

struct Clips {
    std::filesystem::path dir;
    std::string pattern;  // 20 s 160x120 25 fps test pattern with a tone
    std::string bright;   // 20 s bright vertical colour bars (pure red | green | blue), no sound
    std::string garbage;  // random bytes named .mp4: libmpv accepts the load, then fails to open it
};

inline const Clips& clips() {
    static const Clips c = [] {
        Clips m;
        m.dir = make_temp_dir("preview-clips");
        m.pattern = (m.dir / "pattern.mp4").string();
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=20", "-f", "lavfi", "-i",
                "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                "yuv420p", "-c:a", "aac", "-shortest", m.pattern});
        m.bright = (m.dir / "bright.mp4").string();
        ffmpeg({"-filter_complex",
                "color=c=0xFF0000:s=160x360:r=25:d=20[r];color=c=0x00FF00:s=160x360:r=25:d=20[g];"
                "color=c=0x0000FF:s=160x360:r=25:d=20[b];[r][g][b]hstack=inputs=3",
                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", m.bright});
        m.garbage = (m.dir / "garbage.mp4").string();
        std::ofstream(m.garbage, std::ios::binary) << std::string(4096, '\x5a');
        return m;
    }();
    return c;
}

}  // namespace ruze::playback::testing
