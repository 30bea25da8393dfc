/*
 * Keeps one small NV12 picture in a slot and serves it as a JPEG. Storing scales the source down
 * before taking the slot's lock; serving copies the picture out under the lock, then converts it
 * to RGB and compresses it. The lock thus covers only a swap or a copy, and neither side waits for
 * the other's pixel work. When there is no usable picture, a black placeholder is served.
 */
#include "playback/preview_frame.h"

#include <algorithm>
#include <utility>

#include <turbojpeg.h>

namespace ruze::playback {

void store_preview_frame(PreviewFrameSlot& slot, std::span<const std::uint8_t> nv12, std::uint32_t w,
                         std::uint32_t h) {
    const std::uint64_t W = w, H = h;
    // Sizes are multiplied in 64 bits so that the check cannot wrap; a picture too small or cut
    // short leaves the slot as it was.
    if (w < 2 || h < 2 || nv12.size() < W * H + (W * H) / 2) return;
    constexpr std::uint64_t PW = kPreviewWidth, PH = kPreviewHeight;
    std::vector<std::uint8_t> data(PW * PH + PW * PH / 2);
    for (std::uint64_t i = 0; i < PH; ++i) {
        // Nearest source row, multiplied before dividing to keep precision. Both axes scale on
        // their own, so the proportions are not kept.
        const std::uint8_t* row = nv12.data() + W * (H * i / PH);
        for (std::uint64_t k = 0; k < PW; ++k) data[PW * i + k] = row[W * k / PW];
    }
    const std::uint64_t hw = W / 2, hh = H / 2;
    std::uint8_t* chroma = data.data() + PW * PH;
    for (std::uint64_t i = 0; i < PH / 2; ++i) {
        for (std::uint64_t j = 0; j < PW / 2; ++j) {
            // Chroma rows follow the H luma rows. The column is scaled in pairs and then doubled,
            // so U and V stay together.
            const std::uint64_t s = W * (H + hh * i / (PH / 2)) + 2 * (hw * j / (PW / 2));
            chroma[PW * i + 2 * j] = nv12[s];
            chroma[PW * i + 2 * j + 1] = nv12[s + 1];
        }
    }
    std::optional<PreviewFrame> next(PreviewFrame{std::move(data), kPreviewWidth, kPreviewHeight});
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.frame.swap(next);
    }
    // The previous picture is released here, outside the lock.
}

void clear_preview_frame(PreviewFrameSlot& slot) {
    // Declared before the lock and so destroyed after it: the picture's memory is freed with the
    // slot unlocked.
    std::optional<PreviewFrame> old;
    std::lock_guard<std::mutex> hold(slot.lock);
    slot.frame.swap(old);
}

std::vector<std::uint8_t> nv12_to_rgb(std::span<const std::uint8_t> nv12, std::uint32_t w, std::uint32_t h) {
    const std::size_t W = w, H = h;
    if (W == 0 || H == 0 || nv12.size() < W * H + W * ((H + 1) / 2)) return {};
    std::vector<std::uint8_t> rgb(W * H * 3);
    // Clamped before the cast, since converting an out-of-range float to a byte is undefined.
    auto to_byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); };
    for (std::size_t r = 0; r < H; ++r) {
        for (std::size_t c = 0; c < W; ++c) {
            // Four pixels share one U,V pair. At 8x4, row 3 column 5 reads U at 8 * (4 + 1) + 4 =
            // 44 and V at 45.
            const std::size_t p = W * (H + r / 2) + (c & ~std::size_t{1});
            const float y = nv12[W * r + c];
            const float u = static_cast<float>(nv12[p]) - 128.0f;
            // With an odd width the last pair can lack its V: at 3x2 the buffer ends at 9 and p is
            // 8, so U stands in.
            const float v = static_cast<float>(nv12[p + 1 < nv12.size() ? p + 1 : p]) - 128.0f;
            std::uint8_t* out = rgb.data() + 3 * (W * r + c);
            out[0] = to_byte(1.402f * v + y);
            out[1] = to_byte((y - 0.344f * u) - 0.714f * v);
            out[2] = to_byte(1.772f * u + y);
        }
    }
    return rgb;
}

std::vector<std::uint8_t> encode_rgb_jpeg(const std::uint8_t* rgb, std::uint32_t w, std::uint32_t h, int quality) {
    tjhandle tj = tjInitCompress();
    if (!tj) return {};
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> out;
    if (tjCompress2(tj, rgb, static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &buf, &size, TJSAMP_444, quality,
                    0) == 0 &&
        buf && size > 0)
        out.assign(buf, buf + size);
    // The library allocated this buffer, so its own tjFree must release it, after the copy above.
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

const std::vector<std::uint8_t>& placeholder_jpeg() {
    // Compressed once, on first use, and shared by later calls.
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> black(static_cast<std::size_t>(kPreviewWidth) * kPreviewHeight * 3, 0);
        return encode_rgb_jpeg(black.data(), kPreviewWidth, kPreviewHeight, 50);
    }();
    return bytes;
}

PreviewReply preview_frame_handler(PreviewFrameSlot* slot) {
    std::optional<PreviewFrame> copy;
    if (slot) {
        std::lock_guard<std::mutex> hold(slot->lock);
        copy = slot->frame;
    }
    PreviewReply reply;
    if (copy) {
        auto rgb = nv12_to_rgb(copy->data, copy->width, copy->height);
        if (!rgb.empty()) reply.body = encode_rgb_jpeg(rgb.data(), copy->width, copy->height, 75);
    }
    if (reply.body.empty()) reply.body = placeholder_jpeg();
    return reply;
}

}  // namespace ruze::playback
