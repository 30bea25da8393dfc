/*
 * Builds a small set of sound and picture files by running ffmpeg on its own generated sources,
 * plus one file of random bytes that is no media at all. The first call of media() makes them all
 * in one temporary folder, in an order that matters where one file is the input of another: the
 * tone and the cover picture come before the MP3 that joins them. A failed ffmpeg run throws, so a
 * test sees either the full set or an exception.
 */
#include "media_fixture.h"

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "core/process.h"
#include "test_util.h"

namespace ruze::ingest::testing {
namespace {

// -y lets ffmpeg overwrite without asking, so it cannot stop at a prompt. Its error text is
// captured to become the exception's message.
void ffmpeg(std::vector<std::string> args) {
    core::ToolCommand c;
    c.program = "ffmpeg";
    c.args = {"-hide_banner", "-loglevel", "error", "-y"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.err = core::Stream::Capture;
    core::ToolRun r = core::run_tool(c);
    if (!r.succeeded()) throw std::runtime_error("making test media failed: " + r.err);
}

Media make() {
    core::set_background_tool_nice(0);  // the encodes of the tests that use these files, as init_job_app
    Media m;
    m.dir = make_temp_dir("media");
    auto at = [&](const char* name) { return (m.dir / name).string(); };
    const std::string x264 = "-c:v";
    m.av = at("av.mp4");
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=3", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-shortest", m.av});
    m.no_audio = at("noaudio.mp4");
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=2", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", m.no_audio});
    m.fps25 = at("fps25.mp4");
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=300:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-shortest", m.fps25});
    m.tone = at("tone.wav");
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", m.tone});
    m.silence = at("silence.wav");
    // anullsrc has no end of its own; -t 1 is what stops it.
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "1", m.silence});
    std::string cover_png = at("cover.png");
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=200x200:rate=1", "-frames:v", "1", cover_png});
    m.cover_mp3 = at("cover.mp3");
    // The attached_pic mark is what makes the PNG stream cover art and not a video track.
    ffmpeg({"-i", m.tone, "-i", cover_png, "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "png",
            "-disposition:v", "attached_pic", "-id3v2_version", "3", m.cover_mp3});
    m.black_start = at("blackstart.mp4");
    // 2 s of black joined to 12 s of pattern gives 14 s.
    ffmpeg({"-filter_complex",
            "color=c=black:s=320x240:r=30:d=2[a];testsrc=size=320x240:rate=30:duration=12[b];[a][b]concat=n=2:v=1:a=0",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", m.black_start});
    m.garbage = at("garbage.mp4");
    // A fixed seed gives the same bytes on each run.
    std::mt19937 rng(42);
    std::string junk(20000, '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng());
    write_file(m.garbage, junk);
    return m;
}

}  // namespace

const Media& media() {
    static const Media m = make();
    return m;
}

}  // namespace ruze::ingest::testing
