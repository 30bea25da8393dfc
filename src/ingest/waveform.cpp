/*
 * Turns a media file's first audio stream into normalised peaks. extract_waveform has ffmpeg write
 * raw mono floats to its standard output, which is captured in memory, and hands the bytes to
 * peaks_from_samples once the run has ended well. There max_peak serves twice: per chunk of
 * samples, then over the peaks to find the divisor.
 */
#include "ingest/waveform.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/process.h"
#include "core/tools.h"
#include "ingest/tool_limits.h"

namespace ruze::ingest {

float max_peak(const float* values, std::size_t n) {
    float m = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        if (values[i] > m) m = values[i];
    return m;
}

std::vector<float> peaks_from_samples(const std::string& raw) {
    // One to three left-over bytes at the end are dropped; with no whole sample the peaks stay all
    // zero.
    std::size_t n = raw.size() / 4;
    std::vector<float> peaks(waveform_peak_count, 0.0f);
    if (n == 0) return peaks;
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, raw.data() + i * 4, 4);
        if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
        // Clearing the sign bit gives the absolute value; without it max_peak, which starts at 0,
        // would miss negative swings.
        bits &= 0x7FFFFFFFu;
        std::memcpy(&samples[i], &bits, 4);
    }
    // Rounded up so the chunks cover every sample: 4,500 samples give chunks of 3, filling 1,500
    // peaks and leaving the last 500 at 0.
    std::size_t chunk = (n + waveform_peak_count - 1) / waveform_peak_count;
    for (std::size_t i = 0; i < waveform_peak_count; ++i) {
        std::size_t start = i * chunk;
        std::size_t end = std::min(n, (i + 1) * chunk);
        if (start < end) peaks[i] = max_peak(samples.data() + start, end - start);
    }
    float m = max_peak(peaks.data(), peaks.size());
    // Silence stays at zero instead of being divided by zero.
    if (m > 0.0f)
        for (float& p : peaks) p /= m;
    return peaks;
}

platform::Result<std::vector<float>> extract_waveform(const std::string& path, std::stop_token stop) {
    core::ToolCommand cmd;
    cmd.program = core::tool_path_beside_exe("ffmpeg");
    cmd.args = {"-i", path, "-vn", "-map", "0:a:0", "-ac", "1", "-ar", "4000", "-f", "f32le", "pipe:1"};
    cmd.out = core::Stream::Capture;
    // Four hours of 4 kHz mono; a longer file keeps its first four hours.
    cmd.out_cap = std::size_t(4) * 3600 * 16000;
    // Its length follows the file's: as long as it decodes, within the long runs' bound.
    cmd.limits = long_run(tool_limits().peaks);
    core::ToolRun run = core::run_tool(cmd, stop);
    if (run.outcome == core::ToolRun::Outcome::StartFailed) return platform::Error{"ffmpeg spawn: " + run.error, {}};
    if (run.outcome == core::ToolRun::Outcome::WaitFailed) return platform::Error{run.error, {}};
    if (run.outcome == core::ToolRun::Outcome::Aborted) return platform::Error{"aborted", {}};
    if (run.outcome == core::ToolRun::Outcome::TimedOut)
        return platform::Error{"ffmpeg peaks failed for " + path, {core::time_limit_text(run)}};
    // Exit code 0 without output is an error too, or it would pass for a silent clip.
    if (run.exit_code != 0 || run.out.empty())
        return platform::Error{"ffmpeg produced no audio samples for " + path
                               + " (missing f32le muxer/pcm_f32le encoder?)", {}};
    return peaks_from_samples(run.out);
}

}  // namespace ruze::ingest
