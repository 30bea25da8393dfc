// A fired clip end to end: the program sender made the way start-up makes it, real FFmpeg
// decoding, and the tests' independent receiver on 127.0.0.1 and on the shared-memory ring.
// What arrives is compared with what ffmpeg itself makes of the same file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "../playback/media.h"
#include "dropped_frames.h"
#include "platform/log.h"
#include "qzm/qzm_shm.h"
#include "qzm_watch.h"
#include "qzm_sender/link.h"
#include "qzm_sender/link_commands.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::qzm_sender {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using playback::testing::read_bytes;
using playback::testing::run_ffmpeg;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr std::size_t kFrameBytes = std::size_t(kW) * kH * 3 / 2;
constexpr std::uint64_t kFrameNs = 33'333'333;  // 1/30 s
constexpr std::uint64_t kChunkNs = 33'333'333;  // 1,600 stereo frames
constexpr std::size_t kChunkFloats = 3200;
constexpr int kClipFrames = 30;

// One second of 1080p30 with a 440 Hz tone, and ffmpeg's own reading of it: its NV12 pictures
// and its 48 kHz stereo float samples. The sound is PCM so that no encoder delay stands between
// the two readings.
struct Clip {
    fs::path dir;
    std::string path;
    std::string nv12;          // kClipFrames pictures
    std::vector<float> audio;  // interleaved stereo
    const std::uint8_t* frame(std::size_t i) const {
        return reinterpret_cast<const std::uint8_t*>(nv12.data()) + i * kFrameBytes;
    }
};

const Clip& clip() {
    static Clip c = [] {
        Clip c;
        c.dir = fs::temp_directory_path() / ("ruze-clip-e2e-" + std::to_string(getpid()));
        fs::create_directories(c.dir);
        c.path = (c.dir / "clip.mkv").string();
        run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=1", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "2", "-pix_fmt", "yuv420p", "-c:v",
                    "libx264", "-bf", "0", "-preset", "ultrafast", "-c:a", "pcm_f32le", c.path});
        const std::string ref = (c.dir / "ref.nv12").string();
        run_ffmpeg({"-i", c.path, "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", ref});
        c.nv12 = read_bytes(ref);
        const std::string pcm = (c.dir / "ref.f32").string();
        run_ffmpeg({"-i", c.path, "-vn", "-f", "f32le", "-ac", "2", "-ar", "48000", pcm});
        const std::string bytes = read_bytes(pcm);
        c.audio.resize(bytes.size() / 4);
        std::memcpy(c.audio.data(), bytes.data(), c.audio.size() * 4);
        return c;
    }();
    return c;
}

// The application's log, where the link library names each sender's control port.
const fs::path& log_path() {
    static fs::path p = [] {
        fs::path p = fs::temp_directory_path() / ("ruze-clip-e2e-log-" + std::to_string(getpid()) + ".log");
        fs::remove(p);
        EXPECT_EQ(platform::log::open_file(p.string()), "");
        return p;
    }();
    return p;
}

// The clip, its readings and the log go when the test program ends.
struct Cleanup : ::testing::Environment {
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("ruze-clip-e2e-" + std::to_string(getpid())), ec);
        fs::remove(log_path(), ec);
    }
};
[[maybe_unused]] const auto* const cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

std::string log_text() {
    std::ifstream in(log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct NullHost : core::Host {
    void emit(std::string_view, std::string) override {}
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int) override {}
};

// A program sender as start-up makes it, under a name of this test's own.
struct Program {
    explicit Program(std::uint8_t codec, std::uint8_t fec_n = 1) {
        static std::atomic<int> n{0};
        QzmSenderArgs a;
        a.name = "qzs-e2e-" + std::to_string(getpid()) + "-" + std::to_string(n++);
        a.width = kW;
        a.height = kH;
        a.codec = codec;
        a.bitrate_kbps = 8000;
        a.gop_size = 30;
        a.fec_n = fec_n;
        log_path();
        name = a.name;
        handle = create_qzm_sender(host, a, volumes);
    }
    // The sender's tasks end once its handle goes, and its link with them, taking the ring out of
    // /dev/shm; waiting for that leaves nothing of this test behind.
    ~Program() {
        std::weak_ptr<QzmLink> gone = link();
        handle = {};
        for (int i = 0; i < 6000 && !gone.expired(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(gone.expired()) << "the sender outlived its handle";
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    LinkPtr link() const {
        std::lock_guard lock(handle.sender_slot->mutex);
        return handle.sender_slot->value;
    }
    // The control port of this name's sender made `nth` (0 the first, -1 the latest).
    std::uint16_t ctrl_port(int nth = -1) const {
        const std::string tag = "[QZM] sender '" + name + "' ready at ";
        for (int i = 0; i < 6000; ++i) {
            const std::string text = log_text();
            std::vector<std::size_t> at;
            for (auto p = text.find(tag); p != std::string::npos; p = text.find(tag, p + 1)) at.push_back(p);
            if (!at.empty() && (nth < 0 || std::size_t(nth) < at.size())) {
                const auto line = text.substr(nth < 0 ? at.back() : at[std::size_t(nth)]);
                const auto port = line.find("ctrl_port=");
                if (port != std::string::npos && port < line.find('\n'))
                    return std::uint16_t(std::stoul(line.substr(port + 10)));
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no control port logged for " << name;
        return 0;
    }
    // The encoder name, once the sender task has published it (just after the new sender).
    std::optional<std::string> detected_encoder() const {
        auto read = [&] {
            std::lock_guard lock(handle.detected_encoder->mutex);
            return handle.detected_encoder->value;
        };
        for (int i = 0; i < 3000 && !read(); ++i) std::this_thread::sleep_for(10ms);
        return read();
    }
    // A new receiver counts once the control thread has published it.
    bool counts_receiver() const {
        for (int i = 0; i < 3000 && link()->udp_receiver_count() == 0; ++i) std::this_thread::sleep_for(10ms);
        return link()->udp_receiver_count() == 1;
    }
    void play(std::optional<double> end_secs = std::nullopt) const {
        qzm_play(handle, end_secs, clip().path, "clip", 0.0, 0.0, std::pair<std::uint32_t, std::uint32_t>{30, 1}, false,
                 false);
    }
    // What update_settings does with a changed codec.
    void reconfigure(std::uint8_t codec, std::uint8_t fec_n = 1) const {
        LinkPtr before = link();
        {
            std::lock_guard lock(handle.pending_reconfig->mutex);
            handle.pending_reconfig->value = core::QzmReconfig{8000, 30, codec, fec_n};
        }
        send_qzm_command(handle, QzmCommand{QzmCommand::Reconfigure{}});
        for (int i = 0; i < 6000 && link() == before; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_NE(link(), before) << "the sender was not rebuilt";
    }

    NullHost host;
    std::shared_ptr<core::ClipVolumes> volumes = std::make_shared<core::ClipVolumes>();
    std::string name;
    core::QzmHandle handle;
};

bool is_black(const std::vector<std::uint8_t>& f) { return qzmpeer::is_nv12_black(f, kW, kH); }

using Receiver = qzmpeer::Watcher;

// A reader of the sender's ring on its own thread: every video slot it could read whole.
class RingWatcher {
public:
    explicit RingWatcher(const std::string& sender_name) {
        opened = reader_.open(qzm::qzm_shm_name(sender_name), qzm::qzm_shm_sem_name(sender_name));
        if (opened) thread_ = std::thread([this] { run(); });
    }
    ~RingWatcher() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<qzmpeer::RingReader::Slot> frames() {
        std::lock_guard lock(mu_);
        return frames_;
    }
    std::size_t overrun() {
        std::lock_guard lock(mu_);
        return overrun_;
    }
    bool ended() const { return reader_.header()[26] == 1; }
    // Waits for n pictures of the clip (not the idle black), or slots missed in their place.
    bool wait_for_clip_frames(std::size_t n, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (overrun_ + std::size_t(std::count_if(frames_.begin(), frames_.end(),
                                                         [](const auto& s) { return !is_black(s.payload); })) >= n)
                    return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    bool opened = false;

private:
    void run() {
        std::uint32_t seen = reader_.write_count();
        while (!stop_) {
            reader_.wait(50ms);
            const std::uint32_t count = reader_.write_count();
            for (; seen < count; ++seen) {
                auto s = reader_.slot(seen % 16);
                std::lock_guard lock(mu_);
                // Overwritten before we came to it, or while we copied it.
                if (s.seq != seen || reader_.write_count() >= seen + 16) {
                    ++overrun_;
                    continue;
                }
                if (s.kind == 1) frames_.push_back(std::move(s));
            }
        }
    }
    qzmpeer::RingReader reader_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<qzmpeer::RingReader::Slot> frames_;
    std::size_t overrun_ = 0;
    std::thread thread_;
};

bool same_as_ffmpeg(const std::vector<std::uint8_t>& f, std::size_t index) {
    return f.size() == kFrameBytes && std::memcmp(f.data(), clip().frame(index), kFrameBytes) == 0;
}

// The frames of the clip among what arrived: the run of pictures that are not the idle black.
std::vector<qzmpeer::Frame> clip_frames(const std::vector<Receiver::Item>& items) {
    std::vector<qzmpeer::Frame> out;
    for (const auto& it : items)
        if (it.kind == Receiver::Item::Frame && !is_black(it.frame.bytes)) out.push_back(it.frame);
    return out;
}

TEST(ClipEndToEnd, RawClipArrivesAsFfmpegsPicturesAndSoundOverUdpAndTheRing) {
    ASSERT_EQ(clip().nv12.size(), kClipFrames * kFrameBytes);
    ASSERT_EQ(clip().audio.size(), 48000u * 2);
    Program program(0);
    ASSERT_TRUE(program.link()->shm_available());
    RingWatcher ring(program.name);
    ASSERT_TRUE(ring.opened);
    Receiver rx(program.ctrl_port());
    ASSERT_TRUE(rx.handshaken);
    ASSERT_TRUE(program.counts_receiver());

    const std::size_t log_before = log_text().size();
    program.play();
    // The clip, then its stream end, then the idle black again. The end is one datagram and the
    // black one picture, which a receiver that a loaded machine did not run in time may lose with
    // the clip's last pictures (the kernel counts such drops): then the idle silence that follows
    // them shows that everything the clip sent has arrived or been dropped. The sender's log
    // says where the clip's clock began and that its pictures ended.
    auto back_to_idle = [](const std::vector<Receiver::Item>& items) {
        bool clip_seen = false;
        for (const auto& it : items) {
            if (it.kind == Receiver::Item::Frame && !is_black(it.frame.bytes)) clip_seen = true;
            else if (it.kind == Receiver::Item::Frame && clip_seen) return true;
        }
        return false;
    };
    auto idle_sound_after_the_clip = [&] {
        const std::string text = log_text().substr(log_before);
        const auto at = text.find("ts_play_start=");
        if (at == std::string::npos || text.find("[QZM] video ended after") == std::string::npos) return false;
        const std::uint64_t clip_end = std::stoull(text.substr(at + 14)) + (kClipFrames + 1) * kFrameNs;
        for (const auto& [seq, call] : rx.audio())
            if (call.ts >= clip_end) return true;
        return false;
    };
    // A limit for a loaded machine: it only decides how long a missing end takes to fail.
    bool over = false;
    for (const auto until = std::chrono::steady_clock::now() + 120s; !over && std::chrono::steady_clock::now() < until;) {
        over = back_to_idle(rx.items()) || (rx.kernel_drops() > 0 && idle_sound_after_the_clip());
        if (!over) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(over) << clip_frames(rx.items()).size() << " clip frames so far, " << rx.kernel_drops()
                      << " datagrams dropped";
    // Nothing is lost on the way unless the kernel dropped datagrams for want of room in a
    // receiver that a loaded machine did not run in time (it counts those).
    const std::size_t lost = rx.lost();
    const bool kernel_dropped = rx.kernel_drops() > 0;
    if (!kernel_dropped) {
        EXPECT_EQ(lost, 0u);
    }

    // Every picture is ffmpeg's, in order, stamped on the clip's frame grid, and the stream end
    // follows the last of them. A frame the link could not take in time (a loaded machine may
    // drop most of them) is dropped and counted in the log; it leaves a gap in the stamps.
    const std::size_t dropped = qzs_test::dropped_frames(log_text().substr(log_before));
    const auto items = rx.items();
    const auto frames = clip_frames(items);
    ASSERT_LE(frames.size() + dropped, std::size_t(kClipFrames));
    // Every picture arrived, was dropped by the link (logged) or is known lost to the receiver.
    // A picture none of whose datagrams arrived leaves no trace at the receiver but the kernel's
    // count of datagrams it dropped there (a receiver that a loaded machine did not run in time
    // overflows even a 64 MB buffer with a second of raw 1080p): each such picture is one or more
    // of those. The sender's own log says whether it sent the clip to its end.
    const std::size_t accounted = frames.size() + dropped + lost;
    const std::string sender_log = log_text().substr(log_before);
    EXPECT_NE(sender_log.find("[QZM] video ended after " + std::to_string(kClipFrames) + " frames"), std::string::npos)
        << sender_log;
    if (kernel_dropped) {
        EXPECT_GE(rx.kernel_drops(), std::uint64_t(kClipFrames) - accounted);
    } else {
        ASSERT_GE(accounted, std::size_t(kClipFrames))
            << frames.size() << " arrived, " << dropped << " dropped, " << lost << " lost; the sender's log:\n"
            << sender_log;
    }
    ASSERT_GE(frames.size(), 1u);
    const std::uint64_t ts0 = frames[0].timestamp_ns;
    EXPECT_TRUE(same_as_ffmpeg(frames[0].bytes, 0)) << "frame 0";
    for (std::size_t k = 1; k < frames.size(); ++k) {
        ASSERT_GT(frames[k].timestamp_ns, frames[k - 1].timestamp_ns) << "picture " << k;
        const std::uint64_t i = (frames[k].timestamp_ns - ts0 + kFrameNs / 2) / kFrameNs;
        EXPECT_EQ(frames[k].timestamp_ns, ts0 + i * kFrameNs) << "frame " << i;
        EXPECT_TRUE(i < std::uint64_t(kClipFrames) && same_as_ffmpeg(frames[k].bytes, i)) << "frame " << i;
    }
    std::size_t last_clip = 0, first_end = items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind == Receiver::Item::Frame && !is_black(items[i].frame.bytes)) last_clip = i;
        if (items[i].kind == Receiver::Item::End && first_end == items.size()) first_end = i;
    }
    EXPECT_GT(first_end, last_clip) << "the stream ended before its last picture";
    if (!kernel_dropped) {
        EXPECT_LT(first_end, items.size()) << "no stream end";
    }

    // The sound: ffmpeg's samples in 33.3 ms calls stamped from the first picture on.
    const auto audio = rx.audio();
    std::vector<const Receiver::AudioCall*> calls;
    for (const auto& [seq, call] : audio)
        if (call.ts >= ts0 && call.ts < ts0 + kClipFrames * kFrameNs) calls.push_back(&call);
    const std::size_t chunks = clip().audio.size() / kChunkFloats;
    if (kernel_dropped) {
        ASSERT_LE(calls.size(), chunks);
    } else {
        ASSERT_EQ(calls.size(), chunks);
    }
    for (const auto* call : calls) {
        const std::uint64_t k = (call->ts - ts0 + kChunkNs / 2) / kChunkNs;
        ASSERT_LT(k, chunks);
        if (kernel_dropped && call->samples.size() != kChunkFloats) continue;  // some of its packets lost
        EXPECT_EQ(call->ts, ts0 + k * kChunkNs) << "chunk " << k;
        ASSERT_EQ(call->samples.size(), kChunkFloats) << "chunk " << k;
        float worst = 0;
        for (std::size_t s = 0; s < kChunkFloats; ++s)
            worst = std::max(worst, std::fabs(call->samples[s] - clip().audio[k * kChunkFloats + s]));
        EXPECT_LT(worst, 1e-6f) << "chunk " << k;
    }

    // The ring got the same pictures with the same stamps: each one the link sent, unless this
    // reader fell a whole ring behind (counted as overrun).
    ring.wait_for_clip_frames(kClipFrames - dropped, 60s);
    std::vector<qzmpeer::RingReader::Slot> ring_clip;
    for (auto& slot : ring.frames())
        if (!is_black(slot.payload)) ring_clip.push_back(slot);
    EXPECT_GE(ring_clip.size() + ring.overrun() + dropped, std::size_t(kClipFrames));
    ASSERT_GE(ring_clip.size(), 1u);
    for (const auto& slot : ring_clip) {
        ASSERT_GE(slot.timestamp_ns, ts0);
        const std::uint64_t i = (slot.timestamp_ns - ts0) / kFrameNs;
        EXPECT_EQ(slot.timestamp_ns, ts0 + i * kFrameNs);
        EXPECT_TRUE(i < std::uint64_t(kClipFrames) && same_as_ffmpeg(slot.payload, i)) << "ring frame " << i;
    }
}

double psnr(const std::vector<std::uint8_t>& got, const std::uint8_t* want) {
    double se = 0;
    for (std::size_t i = 0; i < kFrameBytes; ++i) {
        const double d = double(got[i]) - double(want[i]);
        se += d * d;
    }
    const double mse = se / double(kFrameBytes);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(ClipEndToEnd, H264ClipDecodesBackCloseToFfmpegsPictures) {
    Program program(1);
    Receiver rx(program.ctrl_port());
    ASSERT_TRUE(rx.handshaken);
    ASSERT_TRUE(program.counts_receiver());
    program.play();
    auto ended = [](const std::vector<Receiver::Item>& items) {
        bool unit = false;
        for (const auto& it : items) {
            if (it.kind == Receiver::Item::Frame) unit = true;
            else if (unit) return true;
        }
        return false;
    };
    ASSERT_TRUE(rx.wait_for(ended, 30s));
    EXPECT_EQ(program.detected_encoder(), std::optional<std::string>("libx264"));
    std::vector<qzmpeer::Frame> units;
    for (const auto& it : rx.items()) {
        if (it.kind == Receiver::Item::End) break;
        units.push_back(it.frame);
    }
    ASSERT_EQ(units.size(), std::size_t(kClipFrames));
    EXPECT_EQ(units[0].aux_flags, 1) << "the first unit is a key frame";
    for (std::size_t i = 1; i < units.size(); ++i) {
        EXPECT_EQ(units[i].timestamp_ns, units[0].timestamp_ns + i * kFrameNs) << "unit " << i;
        EXPECT_LT(units[i].bytes.size(), kFrameBytes / 4) << "unit " << i << " is not compressed";
    }
    std::vector<std::span<const std::uint8_t>> bytes;
    for (const auto& u : units) bytes.emplace_back(u.bytes);
    const auto pictures = playback::testing::decode_units(bytes, AV_CODEC_ID_H264, kW, kH);
    ASSERT_EQ(pictures.size(), std::size_t(kClipFrames));
    // About 47 dB here at 8 Mbit/s; a picture off by one frame or a swapped plane is far below.
    for (std::size_t i = 0; i < pictures.size(); ++i) EXPECT_GT(psnr(pictures[i], clip().frame(i)), 35.0) << "picture " << i;
    // Its sound comes along.
    std::size_t sound = 0;
    for (const auto& [seq, call] : rx.audio()) sound += call.ts >= units[0].timestamp_ns && call.samples.size() == kChunkFloats;
    EXPECT_GE(sound, std::size_t(kClipFrames - 1));
}

// An out marker at or before the in marker, as a fire hands it over (qzm_play): on the raw and the
// encoded link the clip plays from the in marker's picture to the file's last, then the stream ends.
TEST(ClipEndToEnd, AnOutMarkerBeforeTheInMarkerPlaysFromTheInMarkerToTheEnd) {
    constexpr std::size_t kFrom = 15;  // the picture at the in marker, 0.5 s
    for (std::uint8_t codec : {std::uint8_t(0), std::uint8_t(1)}) {
        SCOPED_TRACE(codec == 0 ? "raw" : "H.264");
        Program program(codec);
        Receiver rx(program.ctrl_port());
        ASSERT_TRUE(rx.handshaken);
        ASSERT_TRUE(program.counts_receiver());
        const std::size_t log_before = log_text().size();
        qzm_play(program.handle, 0.2, clip().path, "clip", 0.5, 0.5, std::pair<std::uint32_t, std::uint32_t>{30, 1},
                 false, false);
        // The clip's pictures (raw: those that are not the idle black), up to the stream end (raw:
        // or the idle black after them, should a loaded machine's receiver lose the end).
        auto clip_until_end = [codec](const std::vector<Receiver::Item>& items, bool& ended) {
            std::vector<qzmpeer::Frame> out;
            ended = false;
            for (const auto& it : items) {
                if (it.kind == Receiver::Item::End || (codec == 0 && is_black(it.frame.bytes))) {
                    if (!out.empty()) {
                        ended = true;
                        break;
                    }
                } else {
                    out.push_back(it.frame);
                }
            }
            return out;
        };
        bool ended = false;
        // A limit for a loaded machine: it only decides how long a missing end takes to fail.
        ASSERT_TRUE(rx.wait_for([&](const auto& items) { return (clip_until_end(items, ended), ended); }, 120s));
        const auto frames = clip_until_end(rx.items(), ended);
        const std::size_t dropped = qzs_test::dropped_frames(log_text().substr(log_before));
        if (codec == 0) {
            ASSERT_GE(frames.size(), 1u);
            EXPECT_TRUE(same_as_ffmpeg(frames.front().bytes, kFrom)) << "from the in marker's picture";
            EXPECT_TRUE(same_as_ffmpeg(frames.back().bytes, kClipFrames - 1) || dropped > 0) << "to the last";
            if (rx.kernel_drops() == 0) {
                EXPECT_EQ(frames.size() + dropped, kClipFrames - kFrom);
            }
        } else {
            ASSERT_EQ(frames.size(), kClipFrames - kFrom);
            std::vector<std::span<const std::uint8_t>> bytes;
            for (const auto& u : frames) bytes.emplace_back(u.bytes);
            const auto pictures = playback::testing::decode_units(bytes, AV_CODEC_ID_H264, kW, kH);
            ASSERT_EQ(pictures.size(), kClipFrames - kFrom);
            EXPECT_GT(psnr(pictures.front(), clip().frame(kFrom)), 35.0);
            EXPECT_GT(psnr(pictures.back(), clip().frame(kClipFrames - 1)), 35.0);
        }
        // Its sound comes along from the first picture on.
        std::size_t sound = 0;
        for (const auto& [seq, call] : rx.audio())
            sound += call.ts >= frames.front().timestamp_ns && call.samples.size() == kChunkFloats;
        EXPECT_GE(sound, kClipFrames - kFrom - 1);
    }
}

// How many of the clip's pictures there are in the slots; -1 unless each is one of ffmpeg's,
// later in the clip than the one before.
int clip_frames_in_order(const std::vector<qzmpeer::RingReader::Slot>& slots) {
    int n = 0;
    std::size_t next = 0;
    for (const auto& s : slots) {
        if (is_black(s.payload)) continue;
        while (next < std::size_t(kClipFrames) && !same_as_ffmpeg(s.payload, next)) ++next;
        if (next++ == std::size_t(kClipFrames)) return -1;
        ++n;
    }
    return n;
}

// A reader that opens the ring by the sender's name gets the pictures of a short clip fired now;
// the reader's view of the ring is left open for the caller's checks.
void ring_gets_clip(const Program& program, std::unique_ptr<RingWatcher>& reader) {
    reader = std::make_unique<RingWatcher>(program.name);
    ASSERT_TRUE(reader->opened);
    program.play(0.3);  // the nine pictures before 0.3 s
    ASSERT_TRUE(reader->wait_for_clip_frames(9, 60s)) << "the reader did not get the clip";
    const int got = clip_frames_in_order(reader->frames());
    EXPECT_GE(got, 1);
    EXPECT_GE(got + int(reader->overrun()), 9);
}

TEST(ClipEndToEnd, RingReaderReattachesAfterEachRebuild) {
    Program program(0);
    std::unique_ptr<RingWatcher> reader;
    ASSERT_NO_FATAL_FAILURE(ring_gets_clip(program, reader));
    // Raw to raw (a parity change): the old sender gives up its ring before the new one opens it.
    program.reconfigure(0, 4);
    EXPECT_TRUE(reader->ended()) << "the old ring did not tell its reader that its producer has gone";
    EXPECT_TRUE(program.link()->shm_available()) << "the rebuilt raw sender runs without its ring";
    ASSERT_NO_FATAL_FAILURE(ring_gets_clip(program, reader));
    // Raw to H.264 (no ring) and back.
    program.reconfigure(1);
    EXPECT_EQ(program.detected_encoder(), std::optional<std::string>("libx264"));
    EXPECT_FALSE(program.link()->shm_available()) << "an H.264 sender has no ring";
    EXPECT_TRUE(reader->ended());
    program.reconfigure(0);
    EXPECT_TRUE(program.link()->shm_available()) << "the rebuilt raw sender runs without its ring";
    ASSERT_NO_FATAL_FAILURE(ring_gets_clip(program, reader));
    EXPECT_EQ(count_of(log_text(), "'" + program.name + "' already has a live producer"), 0u);
}

// A clip whose file is a FIFO (its open would wait for a writer for ever) fails at once, and the
// clip fired after it reaches the output.
TEST(ClipEndToEnd, RingReaderGetsTheClipAfterOneWhoseFileBlocksOnOpen) {
    Program program(0);
    const std::string fifo = (clip().dir / "blocks.mp4").string();
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    qzm_play(program.handle, std::nullopt, fifo, "fifo", 0.0, 0.0, std::pair<std::uint32_t, std::uint32_t>{30, 1},
             false, false);
    std::unique_ptr<RingWatcher> reader;
    ring_gets_clip(program, reader);
    if (::testing::Test::HasFailure()) {
        // A reader stuck on the FIFO: a writer lets it go, so that the program can end.
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
    }
    ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace ruze::qzm_sender
