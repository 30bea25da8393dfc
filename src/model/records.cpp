/*
 * Supplies the names of the record enumerations, fresh records with random ids, and lookups by id.
 * The two makers start from a default record and take its id from new_uuid_v4, which panics when
 * it gets no random bytes. The lookups walk a vector from the front and return pointers into the
 * caller's State, so adding or removing elements can leave such a pointer dangling.
 */
#include "model/records.h"

#include <string>
#include <type_traits>

#include "platform/panic.h"
#include "platform/random.h"

namespace ruze::model {

const char* media_kind_name(MediaKind kind) {
    switch (kind) {
        case MediaKind::LocalVideo: return "local_video";
        case MediaKind::LocalAudio: return "local_audio";
        case MediaKind::YouTube: return "you_tube";
        case MediaKind::Vimeo: return "vimeo";
        case MediaKind::RemoteVideo: return "remote_video";
    }
    // Reached only for a value outside the enumerators, which a cast can produce.
    return "local_video";
}

const char* endpoint_filter_name(EndpointFilter filter) {
    switch (filter) {
        case EndpointFilter::Both: return "both";
        case EndpointFilter::VideoOnly: return "video_only";
        case EndpointFilter::AudioOnly: return "audio_only";
    }
    return "both";
}

std::string new_uuid_v4() {
    unsigned char b[16];
    std::string err = platform::random_bytes(b, sizeof b);
    if (!err.empty()) platform::panic("could not retrieve random bytes for uuid: " + err);
    // The low four bits stay random: 0xab becomes 0x4b. In byte 8 the low six stay, so 0xff
    // becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 group the 32 digits as 8-4-4-4-12, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 0xf];
    }
    return s;
}

MediaItem new_media_item(std::string name, MediaKind kind, std::string source) {
    MediaItem item;
    item.id = new_uuid_v4();
    item.name = std::move(name);
    item.kind = kind;
    item.source = std::move(source);
    return item;
}

Scene new_scene(std::string name) {
    Scene scene;
    scene.id = new_uuid_v4();
    scene.name = std::move(name);
    return scene;
}

namespace {

// S is deduced as State or const State, so one body serves both overloads and a const state yields
// a pointer to const.
template <class S>
auto* find_active(S& state) {
    using SceneT = std::remove_reference_t<decltype(state.scenes.front())>;
    SceneT* found = nullptr;
    // An active id that matches no scene ends in null as well.
    if (!state.active_scene_id) return found;
    for (auto& scene : state.scenes) {
        if (scene.id == *state.active_scene_id) return &scene;
    }
    return found;
}

template <class S>
auto* find_item(S& state, std::string_view id) {
    using ItemT = std::remove_reference_t<decltype(state.media.front())>;
    for (auto& item : state.media) {
        if (item.id == id) return &item;
    }
    return static_cast<ItemT*>(nullptr);
}

}  // namespace

const Scene* find_active_scene(const State& state) { return find_active(state); }
Scene* find_active_scene(State& state) { return find_active(state); }

MediaItem* find_media(State& state, std::string_view id) { return find_item(state, id); }
const MediaItem* find_media(const State& state, std::string_view id) { return find_item(state, id); }

Scene* find_scene(State& state, std::string_view id) {
    for (auto& scene : state.scenes)
        if (scene.id == id) return &scene;
    return nullptr;
}

}  // namespace ruze::model
