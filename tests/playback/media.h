// Small media for the playback tests, made once per test program with ffmpeg's lavfi sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace ruze::playback::testing {

struct Media {
    std::filesystem::path dir;
    std::string av;            // 2 s 320x240 30 fps H.264 (no B-frames) + 440 Hz stereo AAC 48 kHz
    std::string portrait;      // 1 s 180x320 25 fps H.264
    std::string size_change;   // MPEG-TS: 1 s at 320x240, then 1 s at 160x90
    std::string mono;          // 1 s 1 kHz mono WAV at 48 kHz, amplitude 0.5
    std::string six;           // 1 s 5.1 WAV at 48 kHz: channel c holds the constant (c + 1) / 10
    std::string quad;          // 1 s 4-channel WAV at 48 kHz, same constants
    std::string rate44;        // 2.5 s 440 Hz stereo WAV at 44.1 kHz, amplitude 0.5
    std::string video_quad;    // 1 s 160x120 video + 4-channel (quad) audio: front silent, back 0.5
    std::string video_mono;    // 1 s 160x120 video + mono 1 kHz audio
    std::string video_first;   // 1 s: video track first, then a 48 kHz tone
    std::string audio_only;    // 1 s AAC in m4a
    std::string truncated;     // av cut to 60 % of its length
    std::string garbage_mid;   // av as MPEG-TS with random bytes over its middle third
    std::string empty;         // zero bytes, named .mp4
    std::string missing;       // a path where there is no file
};

const Media& media();

// Runs ffmpeg with these arguments (after -hide_banner -loglevel error -y); its standard output.
std::string run_ffmpeg(const std::vector<std::string>& args);

std::string read_bytes(const std::string& path);

// Decodes access units (Annex B) in order with FFmpeg's own decoder (an AVCodecID); the pictures
// as NV12 of the given size.
std::vector<std::vector<std::uint8_t>> decode_units(const std::vector<std::span<const std::uint8_t>>& units,
                                                    int codec_id, std::uint32_t width, std::uint32_t height);

}  // namespace ruze::playback::testing
