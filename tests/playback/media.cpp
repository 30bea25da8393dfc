/*
 * Makes the sample media the playback tests read, by running ffmpeg in a temporary folder, and
 * decodes encoded units back into NV12 pictures for comparison. The first call to media() builds
 * the whole set and later calls share it, until the folder is removed at program exit. Independent
 * sources are encoded side by side first; the joined, cut and scrambled files are then derived
 * from their bytes, so that order matters.
 */
#include "media.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>

#include <unistd.h>

#include "playback/av_decode.h"
#include "playback/ffmpeg_pipe.h"

namespace ruze::playback::testing {

// start() gives the reason as text, empty on success. Output is read to its end before wait(),
// since a child blocked on a full pipe would never exit.
std::string run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    FfmpegPipe tool;
    if (auto why = tool.start("ffmpeg", all); !why.empty()) throw std::runtime_error("ffmpeg: " + why);
    std::string out = tool.read_all();
    tool.wait();
    return out;
}

// A file that cannot be opened reads as an empty string.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::vector<std::uint8_t>> decode_units(const std::vector<std::span<const std::uint8_t>>& units,
                                                    int codec_id, std::uint32_t width, std::uint32_t height) {
    const AVCodec* codec = avcodec_find_decoder(AVCodecID(codec_id));
    if (!codec) throw std::runtime_error("no decoder");
    CodecPtr ctx(avcodec_alloc_context3(codec));
    // A single thread rules out frame threading, which would hold pictures back.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) throw std::runtime_error("decoder does not open");
    PacketPtr pkt = make_packet();
    FramePtr frame = make_frame();
    std::vector<std::vector<std::uint8_t>> out;
    Nv12Scaler sc;
    // Takes out whatever pictures are ready. A negative result ends the loop, whether the decoder
    // wants more input or is fully drained.
    auto take = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            const Nv12Frame pic = convert_to_nv12(sc, frame.get(), width, height).value();
            out.emplace_back(pic.begin(), pic.end());
            av_frame_unref(frame.get());
        }
    };
    for (const auto& u : units) {
        // av_new_packet adds the zeroed padding that decoders may read past the end, which the
        // caller's span does not promise.
        av_new_packet(pkt.get(), static_cast<int>(u.size()));
        std::memcpy(pkt->data, u.data(), u.size());
        // A unit the decoder refuses leaves its picture out: the count shows it.
        avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        take();
    }
    // A null packet starts draining: pictures the decoder still holds come out in the last take().
    avcodec_send_packet(ctx.get(), nullptr);
    take();
    return out;
}

namespace {

// The temporary stream closes at the end of the statement, so the file is complete before anything
// reads it.
void write_bytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// H.264 without B-frames, so decode order is display order and frame counts are plain.
std::vector<std::string> h264() { return {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-pix_fmt", "yuv420p"}; }

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives each channel its own level so that mixing or reordering shows. Four channels with "quad"
// give aevalsrc=0.100000|0.200000|0.300000|0.400000:c=quad:s=48000:d=1.
std::string constants(int channels, const char* layout) {
    std::string expr;
    for (int c = 0; c < channels; ++c) expr += (c ? "|" : "") + std::to_string((c + 1) / 10.0);
    return "aevalsrc=" + expr + ":c=" + layout + ":s=48000:d=1";
}

Media make() {
    Media m;
    // mkdtemp writes the chosen name over the X characters in place, so the folder is taken from
    // this string only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ruze-playback-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    m.dir = tmpl;
    auto at = [&](const char* name) { return (m.dir / name).string(); };
    // The sources are independent: make them side by side.
    std::vector<std::vector<std::string>> batch;
    m.av = at("av.mp4");
    batch.push_back(cat(cat({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=2"},
                       h264()),
                   {"-g", "15", "-c:a", "aac", "-ac", "2", "-movflags", "+faststart", m.av}));
    // The faststart flag above puts the MP4 index ahead of the media data, so the cut copy made
    // later still has it.
    m.portrait = at("portrait.mp4");
    batch.push_back(cat({"-f", "lavfi", "-i", "testsrc2=size=180x320:rate=25:duration=1"}, cat(h264(), {m.portrait})));
    const std::string a = at("a.ts"), b = at("b.ts");
    batch.push_back(cat({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1"}, cat(h264(), {a})));
    // Timestamps start one second later, so they carry on where the first part ends once the two
    // are joined.
    batch.push_back(cat({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=1", "-output_ts_offset", "1"},
                   cat(h264(), {b})));
    m.mono = at("mono.wav");
    batch.push_back({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=1", "-c:a", "pcm_f32le", m.mono});
    m.six = at("six.wav");
    batch.push_back({"-f", "lavfi", "-i", constants(6, "5.1"), "-c:a", "pcm_f32le", m.six});
    m.quad = at("quad.wav");
    batch.push_back({"-f", "lavfi", "-i", constants(4, "quad"), "-c:a", "pcm_f32le", m.quad});
    m.rate44 = at("rate44.wav");
    batch.push_back({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100:d=2.5", "-c:a",
                "pcm_f32le", m.rate44});
    m.video_first = at("video_first.mkv");
    batch.push_back(cat(cat({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=1", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=1"},
                       h264()),
                   {"-c:a", "pcm_s16le", "-map", "0:v", "-map", "1:a", m.video_first}));
    m.video_quad = at("video_quad.mkv");
    batch.push_back(cat(cat({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=1", "-f", "lavfi", "-i",
                        "aevalsrc=0|0|0.5|0.5:c=quad:s=48000:d=1"},
                       h264()),
                   {"-c:a", "pcm_f32le", m.video_quad}));
    m.video_mono = at("video_mono.mkv");
    batch.push_back(cat(cat({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=1", "-f", "lavfi", "-i",
                        "aevalsrc=0.5*sin(2*PI*1000*t):c=mono:s=48000:d=1"},
                       h264()),
                   {"-c:a", "pcm_f32le", m.video_mono}));
    m.audio_only = at("audio_only.m4a");
    batch.push_back({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac", m.audio_only});
    {
        // The tasks refer to elements of batch, so it must not grow from here on. get() waits for
        // each task and rethrows its exception.
        std::vector<std::future<void>> running;
        for (auto& args : batch) running.push_back(std::async(std::launch::async, [&args] { run_ffmpeg(args); }));
        for (auto& r : running) r.get();
    }
    m.size_change = at("size_change.ts");
    write_bytes(m.size_change, read_bytes(a) + read_bytes(b));
    m.truncated = at("truncated.mp4");
    {
        std::string bytes = read_bytes(m.av);
        // Multiplies before dividing to keep the integer result exact enough: 1000 bytes leave
        // 600.
        write_bytes(m.truncated, bytes.substr(0, bytes.size() * 6 / 10));
    }
    m.garbage_mid = at("garbage_mid.ts");
    {
        const std::string ts = at("av.ts");
        // MP4 stores H.264 with length prefixes; the filter rewrites them as the start codes
        // MPEG-TS needs.
        run_ffmpeg({"-i", m.av, "-c", "copy", "-bsf:v", "h264_mp4toannexb", ts});
        std::string bytes = read_bytes(ts);
        // The fixed seed gives the same garbage on every run. Of 900 bytes, 300 to 599 are
        // overwritten and the length stays.
        std::mt19937 rng(7);
        for (std::size_t i = bytes.size() / 3; i < 2 * bytes.size() / 3; ++i) bytes[i] = static_cast<char>(rng());
        write_bytes(m.garbage_mid, bytes);
    }
    m.empty = at("empty.mp4");
    write_bytes(m.empty, "");
    m.missing = at("missing.mp4");
    return m;
}

}  // namespace

const Media& media() {
    struct Owned {
        Media m = make();
        ~Owned() {
            std::error_code ec;
            std::filesystem::remove_all(m.dir, ec);
        }
    };
    // Built once, even with concurrent callers. If make() throws, nothing is kept and the next
    // call tries again.
    static const Owned owned;
    return owned.m;
}

}  // namespace ruze::playback::testing
