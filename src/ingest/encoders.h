// Which video encoders this machine and build can really use.
#pragma once

#include <string>
#include <vector>

namespace ruze::ingest {

struct EncoderCandidate {
    const char* name;
    bool device;  // opened with a render device (VAAPI)
};

// The candidates in the order they are preferred.
const std::vector<EncoderCandidate>& encoder_candidates_table();

// Names of the video encoders in `ffmpeg -encoders` output (second word of lines starting with V).
std::vector<std::string> parse_encoder_listing(const std::string& text);

// The playback engine's encoder probe: the encoder is opened in process at 256x256, 1/30, 1 Mbit/s
// (on VAAPI surfaces when device is set); true when it opens.
bool probe_encoder(const std::string& name, bool device);

struct EncoderProbe {
    std::vector<std::string> proxy_encoders;  // listed by ffmpeg and open in-process, table order
    std::vector<std::string> link_codecs;     // "raw", then "h264" and "h265" when an encoder opens
};

// Runs `ffmpeg -hide_banner -encoders` and tests every listed candidate.
EncoderProbe probe_encoders();

// The same from a given listing and an open test, so it can be tested.
EncoderProbe probe_encoders_from(const std::vector<std::string>& listed, bool (*open_test)(const std::string&, bool));

}  // namespace ruze::ingest
