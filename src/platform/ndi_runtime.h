// The NDI runtime, loaded at run time. It is not part of this program: the runtime library is
// found as libndi.so.6 (or .5) in the folder named by NDI_RUNTIME_DIR_V6 (or _V5), else by that
// name on the loader path, and called through the NDI SDK's published C interface. The structs
// below are laid out exactly as the SDK declares them, so the vendor's runtime drops in unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

extern "C" {

// FourCC codes as the SDK builds them: the first character in the lowest byte.
#define RUZE_NDI_FOURCC(a, b, c, d)                                                            \
    (static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |                                \
     (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8) |                         \
     (static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16) |                        \
     (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24))

// The SDK's enums are int-sized (each declares a 0x7fffffff "max" member).
typedef enum NDIlib_FourCC_video_type_e : int {
    NDIlib_FourCC_video_type_BGRA = static_cast<int>(RUZE_NDI_FOURCC('B', 'G', 'R', 'A')),
    NDIlib_FourCC_video_type_max = 0x7fffffff
} NDIlib_FourCC_video_type_e;

typedef enum NDIlib_FourCC_audio_type_e : int {
    NDIlib_FourCC_audio_type_FLTP = static_cast<int>(RUZE_NDI_FOURCC('F', 'L', 'T', 'p')),
    NDIlib_FourCC_audio_type_max = 0x7fffffff
} NDIlib_FourCC_audio_type_e;

typedef enum NDIlib_frame_format_type_e : int {
    NDIlib_frame_format_type_interleaved = 0,
    NDIlib_frame_format_type_progressive = 1,
    NDIlib_frame_format_type_field_0 = 2,
    NDIlib_frame_format_type_field_1 = 3,
    NDIlib_frame_format_type_max = 0x7fffffff
} NDIlib_frame_format_type_e;

typedef void* NDIlib_send_instance_t;  // opaque: struct NDIlib_send_instance_type*

typedef struct NDIlib_send_create_t {
    const char* p_ndi_name;  // const char*, NUL-terminated UTF-8
    const char* p_groups;    // const char*, null: default groups
    bool clock_video;        // bool (1 byte)
    bool clock_audio;        // bool (1 byte)
} NDIlib_send_create_t;

typedef struct NDIlib_video_frame_v2_t {
    int xres;                                      // int
    int yres;                                      // int
    NDIlib_FourCC_video_type_e FourCC;             // int-sized enum
    int frame_rate_N;                              // int
    int frame_rate_D;                              // int
    float picture_aspect_ratio;                    // float
    NDIlib_frame_format_type_e frame_format_type;  // int-sized enum
    std::int64_t timecode;                         // int64_t, 100 ns units
    std::uint8_t* p_data;                          // uint8_t*
    union {
        int line_stride_in_bytes;  // int
        int data_size_in_bytes;    // int
    };
    const char* p_metadata;  // const char*
    std::int64_t timestamp;  // int64_t
} NDIlib_video_frame_v2_t;

typedef struct NDIlib_audio_frame_v3_t {
    int sample_rate;                    // int
    int no_channels;                    // int
    int no_samples;                     // int
    std::int64_t timecode;              // int64_t
    NDIlib_FourCC_audio_type_e FourCC;  // int-sized enum
    std::uint8_t* p_data;               // uint8_t*
    union {
        int channel_stride_in_bytes;  // int
        int data_size_in_bytes;       // int
    };
    const char* p_metadata;  // const char*
    std::int64_t timestamp;  // int64_t
} NDIlib_audio_frame_v3_t;

// The seven entry points this program calls, with the SDK's names and signatures.
typedef bool (*NDIlib_initialize_fn)(void);
typedef void (*NDIlib_destroy_fn)(void);
typedef NDIlib_send_instance_t (*NDIlib_send_create_fn)(const NDIlib_send_create_t*);
typedef void (*NDIlib_send_destroy_fn)(NDIlib_send_instance_t);
typedef void (*NDIlib_send_send_video_v2_fn)(NDIlib_send_instance_t, const NDIlib_video_frame_v2_t*);
typedef void (*NDIlib_send_send_video_async_v2_fn)(NDIlib_send_instance_t, const NDIlib_video_frame_v2_t*);
typedef void (*NDIlib_send_send_audio_v3_fn)(NDIlib_send_instance_t, const NDIlib_audio_frame_v3_t*);

}  // extern "C"

// The SDK's layout on 64-bit Linux.
static_assert(sizeof(NDIlib_send_create_t) == 24);
static_assert(sizeof(NDIlib_video_frame_v2_t) == 72);
static_assert(offsetof(NDIlib_video_frame_v2_t, timecode) == 32);
static_assert(offsetof(NDIlib_video_frame_v2_t, p_data) == 40);
static_assert(offsetof(NDIlib_video_frame_v2_t, line_stride_in_bytes) == 48);
static_assert(offsetof(NDIlib_video_frame_v2_t, p_metadata) == 56);
static_assert(offsetof(NDIlib_video_frame_v2_t, timestamp) == 64);
static_assert(sizeof(NDIlib_audio_frame_v3_t) == 64);
static_assert(offsetof(NDIlib_audio_frame_v3_t, timecode) == 16);
static_assert(offsetof(NDIlib_audio_frame_v3_t, FourCC) == 24);
static_assert(offsetof(NDIlib_audio_frame_v3_t, p_data) == 32);
static_assert(offsetof(NDIlib_audio_frame_v3_t, channel_stride_in_bytes) == 40);
static_assert(offsetof(NDIlib_audio_frame_v3_t, timestamp) == 56);

namespace ruze::platform {

// Where the runtime library is: the file in NDI_RUNTIME_DIR_V6 (then _V5), else the path the
// loader finds for libndi.so.6 (then .5); none when there is no runtime. Loads nothing to keep.
std::optional<std::string> ndi_shim_runtime_path();

struct NdiApi {
    NDIlib_initialize_fn initialize = nullptr;
    NDIlib_destroy_fn destroy = nullptr;
    NDIlib_send_create_fn send_create = nullptr;
    NDIlib_send_destroy_fn send_destroy = nullptr;
    NDIlib_send_send_video_v2_fn send_video_v2 = nullptr;
    NDIlib_send_send_video_async_v2_fn send_video_async_v2 = nullptr;
    NDIlib_send_send_audio_v3_fn send_audio_v3 = nullptr;
};

// One reference to the initialised runtime. The first acquisition in the process loads the
// library and calls NDIlib_initialize; a failed one leaves it uninitialised, so a later
// acquisition tries again; the last release calls NDIlib_destroy.
class NdiRuntime {
public:
    static Result<std::shared_ptr<NdiRuntime>> acquire();
    ~NdiRuntime();
    NdiRuntime(const NdiRuntime&) = delete;
    NdiRuntime& operator=(const NdiRuntime&) = delete;
    const NdiApi& api() const { return api_; }

private:
    explicit NdiRuntime(const NdiApi& api) : api_(api) {}
    NdiApi api_;
};

// One NDI source. Holds its own runtime reference; destroying it first flushes any frame the
// runtime still holds (an empty asynchronous send), then destroys the send instance.
class NdiSender {
public:
    // The name exactly as given (no trimming here); groups null.
    static Result<std::unique_ptr<NdiSender>> create(std::shared_ptr<NdiRuntime> runtime, const std::string& name,
                                                     bool clock_video, bool clock_audio);
    ~NdiSender();
    NdiSender(const NdiSender&) = delete;
    NdiSender& operator=(const NdiSender&) = delete;

    // Returns when the runtime is done with the frame; with video clocked, when its turn came.
    void send_video(const NDIlib_video_frame_v2_t& frame) const;
    // Returns at once; the runtime is done with the data when it returns.
    void send_audio(const NDIlib_audio_frame_v3_t& frame) const;

private:
    NdiSender(std::shared_ptr<NdiRuntime> rt, NDIlib_send_instance_t inst) : runtime_(std::move(rt)), instance_(inst) {}
    std::shared_ptr<NdiRuntime> runtime_;
    NDIlib_send_instance_t instance_;
};

}  // namespace ruze::platform
