// Small media made with ffmpeg's lavfi sources once per test program.
#pragma once

#include <filesystem>
#include <string>

namespace ruze::ingest::testing {

struct Media {
    std::filesystem::path dir;
    std::string av;          // 3 s 320x240 30 fps test pattern with a 440 Hz tone
    std::string no_audio;    // 2 s 320x240 30 fps picture only
    std::string fps25;       // 2 s 320x240 25 fps with a tone: needs a proxy
    std::string tone;        // 2 s tone, WAV
    std::string silence;     // 1 s silence, WAV
    std::string cover_mp3;   // 2 s tone with an attached cover picture
    std::string black_start; // 14 s: 2 s black, then the test pattern
    std::string garbage;     // random bytes named .mp4
};

// Makes the files on first use; later calls answer the same set.
const Media& media();

}  // namespace ruze::ingest::testing
