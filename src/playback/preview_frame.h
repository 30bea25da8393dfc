// The small live picture of the program output: the decode threads store every sixth picture
// reduced to 160 x 90 NV12; the HTTP server answers GET "/preview/frame" with it as a JPEG.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ruze::playback {

constexpr std::uint32_t kPreviewWidth = 160;
constexpr std::uint32_t kPreviewHeight = 90;

struct PreviewFrame {
    std::vector<std::uint8_t> data;  // NV12, stride width: 14,400 luma bytes then 7,200 chroma bytes
    std::uint32_t width = kPreviewWidth;
    std::uint32_t height = kPreviewHeight;
};

// One per link sender, shared between its handle, its task, its decode threads and the HTTP
// server. Empty until the first stored picture, and again after clear_preview_frame.
struct PreviewFrameSlot {
    std::mutex lock;
    std::optional<PreviewFrame> frame;
};

// Reduces an NV12 picture of w x h (stride w) to 160 x 90 by nearest-sample picking and puts it
// in the slot; the lock is held only for the swap. A buffer shorter than w*h + w*h/2 bytes or a
// side below 2 stores nothing.
void store_preview_frame(PreviewFrameSlot& slot, std::span<const std::uint8_t> nv12, std::uint32_t w,
                         std::uint32_t h);

// Empties the slot, so that a stopped output serves the placeholder instead of a stale picture.
void clear_preview_frame(PreviewFrameSlot& slot);

// The decode threads' rule: the 6th, 12th, 18th ... picture of a run goes to the slot.
constexpr bool is_preview_picture(std::uint64_t count) { return count > 0 && count % 6 == 0; }

struct PreviewReply {
    int status = 200;
    std::string content_type = "image/jpeg";
    std::vector<std::uint8_t> body;  // one complete JPEG file
};

// GET "/preview/frame": the slot's picture as a quality-75 4:4:4 baseline JPEG, or the
// placeholder while the slot is empty or encoding fails. Always status 200. Conversion and
// encoding run outside the slot's lock. A null slot answers the placeholder.
PreviewReply preview_frame_handler(PreviewFrameSlot* slot);

// A black 160 x 90 JPEG at quality 50, built once per process.
const std::vector<std::uint8_t>& placeholder_jpeg();

// The NV12 picture (stride w) as packed RGB with the full-range BT.601 equations.
std::vector<std::uint8_t> nv12_to_rgb(std::span<const std::uint8_t> nv12, std::uint32_t w, std::uint32_t h);

// Baseline JFIF, 4:4:4, standard tables; empty on failure.
std::vector<std::uint8_t> encode_rgb_jpeg(const std::uint8_t* rgb, std::uint32_t w, std::uint32_t h, int quality);

}  // namespace ruze::playback
