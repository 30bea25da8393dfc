// The records' JSON forms: compact for command results, pretty for the state file, strict reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json.h"
#include "model/records.h"
#include "platform/result.h"

namespace ruze::model {

void write_media_item(json::Writer& w, const MediaItem& item);
// The same with `revision` (a text, or null for a clip without peaks) in the place of
// "waveform_peaks", whatever the item holds there.
void write_media_item_peaks_revision(json::Writer& w, const MediaItem& item,
                                     const std::optional<std::string>& revision);
void write_scene(json::Writer& w, const Scene& scene);
void write_endpoint(json::Writer& w, const Endpoint& endpoint);
void write_settings(json::Writer& w, const std::optional<Settings>& settings);  // null when absent

// Compact forms, as command results carry them.
std::string serialize_media_item(const MediaItem& item);
std::string serialize_scene(const Scene& scene);
std::string serialize_endpoint(const Endpoint& endpoint);
std::string serialize_settings(const std::optional<Settings>& settings);

// The state file's text: pretty, every clip's waveform_peaks written as null.
std::string serialize_state_pretty(const State& state);
// The same into a buffer that is cleared first; a kept buffer spares the allocation per save.
void serialize_state_pretty_into(const State& state, std::string& out);

// Strict readers. Errors carry the reader's message with line and column, for example
// "missing field `available` at line 3 column 5" or "duplicate field `name` at line 1 column 20".
platform::Result<State> deserialize_state(std::string_view text);
platform::Result<Settings> deserialize_settings(std::string_view text);            // one Settings object
platform::Result<std::vector<Endpoint>> deserialize_endpoint_list(std::string_view text);  // a JSON array
platform::Result<MediaItem> deserialize_media_item(std::string_view text);
platform::Result<std::vector<Scene>> deserialize_scene_list(std::string_view text);

// The same readers for a value inside a larger document (a command's argument object, say): the
// reader is positioned at the value; failures throw json::ParseError.
MediaKind read_kind(json::Reader& r);
EndpointFilter read_filter(json::Reader& r);
MediaItem read_media_item(json::Reader& r);
Scene read_scene(json::Reader& r);
std::vector<Scene> read_scene_list(json::Reader& r);
Endpoint read_endpoint(json::Reader& r);
std::vector<Endpoint> read_endpoint_list(json::Reader& r);
Settings read_settings(json::Reader& r);  // an object only
State read_state(json::Reader& r);        // an object only

}  // namespace ruze::model
