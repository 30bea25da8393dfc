/*
 * Answers one HTTP request of the remote-control API. handle_api_request settles preflights itself
 * and passes the rest to inner, which checks the Host, the target and the client, matches the path
 * and hands the match to run_route. The routes read or edit the library under its lock, queue
 * transport commands, and then tell event listeners, the host application, the titler and the
 * webhooks. Path segments are split before they are percent-decoded, so an encoded slash cannot
 * add a segment. Starts, pauses and stops share the current clip and the play generation, so their
 * order of updates matters.
 */
#include "remote/api.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <mutex>
#include <shared_mutex>

#include "core/clip_markers.h"
#include "model/json.h"
#include "model/state_store.h"
#include "remote/client_access.h"
#include "remote/file_route.h"
#include "remote/route_outputs.h"
#include "core/integrations.h"
#include "remote/webhooks.h"

namespace ruze::remote {

namespace {

// Vary names the request headers a reply may depend on, for caches on the way. Preflight and
// ordinary replies both take it from here so that they cannot drift apart.
constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";

HttpResponse text_response(int status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.add_header("content-type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
}

// The status is 200 for failures too: api_error_response builds on this, so a client has to read
// "ok" in the body. Plain-text replies with a 4xx status come from the request checks instead.
HttpResponse json_response(std::string body) {
    HttpResponse r;
    r.status = 200;
    r.add_header("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

// A-Z and a-z equal to each other; every other byte exactly.
bool name_matches(std::string_view a, std::string_view b) { return iequals(a, b); }

// ---- routing ----

enum class Route { StartId, StartSceneClip, Start, Scene, ListScenes, GetScene, Stop, Pause, Rewind, Ws, PreviewFrame, Files };

// The number of raw values is fixed by the route: none for the plain commands, one for an id, name
// or file path, two for StartSceneClip. run_route indexes them without a size check, so a new
// route must fill as many as its case reads.
struct Match {
    Route route;
    std::vector<std::string> raw;  // the raw (still percent-encoded) values
};

// Keeps empty pieces, so "a//b" gives "a", "" and "b", and an empty input gives one empty piece.
// match_route relies on that to reject doubled and trailing slashes. The views point into the
// caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        const auto slash = s.find('/');
        out.push_back(s.substr(0, slash));
        if (slash == std::string_view::npos) break;
        s = s.substr(slash + 1);
    }
    return out;
}

// Compares the path while it is still percent-encoded and with case respected, so "/Start" matches
// nothing. The values are copied into strings, which frees the Match from the lifetime of the
// request text.
std::optional<Match> match_route(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    // A library file may lie in subfolders, so everything after "/files/" stays one value:
    // "/files/a/b.mp4" gives "a/b.mp4". This has to come before the split, which would break it
    // into segments and refuse it. A bare "/files/" falls through and fails on its empty last
    // segment.
    if (path.substr(0, 7) == "/files/" && path.size() > 7) return Match{Route::Files, {std::string(path.substr(7))}};
    const auto segs = split(path.substr(1));
    for (auto s : segs)
        if (s.empty()) return std::nullopt;
    // The literal commands are told apart by segment count as well as by text: "/start" resumes
    // the preview, "/start/x" plays the clip with id x, and "/start/x/y" plays clip y of scene x.
    auto one = [&](std::string_view a) { return segs.size() == 1 && segs[0] == a; };
    auto two = [&](std::string_view a, std::string_view b) { return segs.size() == 2 && segs[0] == a && segs[1] == b; };
    if (one("start")) return Match{Route::Start, {}};
    if (one("stop")) return Match{Route::Stop, {}};
    if (one("pause")) return Match{Route::Pause, {}};
    if (one("rewind")) return Match{Route::Rewind, {}};
    if (one("ws")) return Match{Route::Ws, {}};
    if (two("list", "scene")) return Match{Route::ListScenes, {}};
    if (two("preview", "frame")) return Match{Route::PreviewFrame, {}};
    if (segs.size() == 2 && segs[0] == "start") return Match{Route::StartId, {std::string(segs[1])}};
    if (segs.size() == 2 && segs[0] == "scene") return Match{Route::Scene, {std::string(segs[1])}};
    if (segs.size() == 3 && segs[0] == "start")
        return Match{Route::StartSceneClip, {std::string(segs[1]), std::string(segs[2])}};
    if (segs.size() == 3 && segs[0] == "list" && segs[1] == "scene") return Match{Route::GetScene, {std::string(segs[2])}};
    return std::nullopt;
}

// Decides which routes the cross-site check in inner applies to. A new route that changes anything
// must be listed here, as the default counts a route as read-only.
bool has_side_effects(Route r) {
    switch (r) {
        case Route::StartId:
        case Route::StartSceneClip:
        case Route::Start:
        case Route::Stop:
        case Route::Pause:
        case Route::Rewind:
        case Route::Scene: return true;
        default: return false;
    }
}

// ---- the routes ----

// The refusal's text when an output's queue stayed full; the rest of the sequence runs all the
// same, as one output may have taken the clip.
std::optional<std::string> start_sequence(const ApiState& api, const model::MediaItem& item) {
    // A proxy file takes precedence over the local original. An item with neither has nothing to
    // play: the sequence ends before any command or event, and the caller answers ok because no
    // refusal is returned.
    const std::optional<std::string>& file = item.proxy_path ? item.proxy_path : item.local_path;
    if (!file) return std::nullopt;
    ApiPlayRequest req;
    req.path = *file;
    req.clip_id = item.id;
    req.start = item.in_marker_secs.value_or(0.0);
    // Playback begins at the in marker, or at 0 without one, so start and in point are the same
    // here. A missing out marker stays unset rather than being replaced by the duration.
    req.in_point = req.start;
    req.end = item.out_marker_secs;
    // The rate is passed on as an exact fraction, such as 30000/1001, and only when both halves
    // are known.
    if (item.fps_num && item.fps_den) req.frame_rate = std::make_pair(*item.fps_num, *item.fps_den);
    req.audio_only = item.kind == model::MediaKind::LocalAudio;
    req.loop = item.loop_mode;
    req.duration_secs = item.duration_secs;

    if (api.app) core::notice_crossed_markers(*api.app, item.name, item.in_marker_secs, item.out_marker_secs);
    // The refusal is kept, not returned at once, and becomes the reply after the listeners have
    // been told.
    std::optional<std::string> refused = queue_play(api, req);
    if (api.events) api.events->send(play_event_text(item.id));
    if (api.app) {
        std::string payload;
        model::json::Writer w(payload, false);
        w.begin_object();
        w.key("audioOnly");
        w.boolean(req.audio_only);
        w.key("id");
        w.string(req.clip_id);
        w.key("startSecs");
        w.number(req.start);
        w.end_object();
        core::emit_event(*api.app, "api-play", std::move(payload));
    }
    // An unknown duration counts as 0 and so gets no titler feed. The limit is exclusive: a clip
    // of exactly 30 seconds gets none either.
    const double duration = item.duration_secs.value_or(0.0);
    if (duration > 30.0 && api.titler_url) {
        std::optional<std::string> url;
        {
            // The URL is copied and the lock dropped before the feed is started, so that the call
            // does not run under it. The same pattern is used when the feed is ended.
            std::lock_guard lock(api.titler_url->mutex);
            url = api.titler_url->value;
        }
        if (url) {
            {
                std::lock_guard lock(api.titler_clip->mutex);
                api.titler_clip->value = item.id;
            }
            // fetch_add returns the old value, so the + 1 gives the number now in the counter:
            // from 4 the counter goes to 5 and this feed is number 5. The feed receives both the
            // shared counter and its own number, which differ as soon as a later start with a
            // feed, a pause or a stop raises the counter.
            const std::uint64_t generation = api.play_generation->fetch_add(1) + 1;
            // The last second to play, or the full duration when playable_end gives none. With a
            // start of 10, a duration of 100 and no such end, the feed is told 100 - 10 = 90
            // seconds remain.
            const double end = core::playable_end(item.out_marker_secs, req.in_point).value_or(duration);
            core::integrations()->start_titler_feed(core::TitlerFeed{*url, api.titler_sender_id, item.name,
                                                                     std::chrono::steady_clock::now(), api.play_generation,
                                                                     req.start, duration, end - req.start, generation});
        }
    }
    // Remembered for the stop and pause that follow: their webhooks name this clip, since those
    // requests carry no id.
    set_current_clip(item.id);
    core::integrations()->fire_webhooks("start", item.id, api.state);
    return refused;
}

// A refusal text turns into an error body, none into the plain ok. It is the common ending of the
// start, stop and pause routes.
HttpResponse ok_unless(const std::optional<std::string>& refused) {
    return refused ? api_error_response(*refused) : api_ok_response();
}

// An unknown id is answered with ok, like an item without a file; the lookup by scene and clip
// name reports an error instead.
HttpResponse api_start_clip(const ApiState& api, const std::string& id) {
    std::optional<model::MediaItem> item;
    {
        // The item is copied under the shared lock, since the pointer from find_media is good only
        // while the library cannot change. The start sequence then runs on the copy with the lock
        // released.
        std::shared_lock lock(api.state->mutex);
        if (const model::MediaItem* m = model::find_media(api.state->state, id)) item = *m;
    }
    if (item) return ok_unless(start_sequence(api, *item));
    return api_ok_response();
}

// Both names are compared with case ignored, and the first match in library order wins where names
// repeat. Only the clips of that one scene are searched, even if a later scene of the same name
// holds the clip.
HttpResponse api_start_scene_clip(const ApiState& api, const std::string& scene_name, const std::string& clip_name) {
    std::optional<model::MediaItem> item;
    {
        std::shared_lock lock(api.state->mutex);
        const model::State& st = api.state->state;
        const model::Scene* scene = nullptr;
        for (const auto& s : st.scenes)
            if (name_matches(s.name, scene_name)) {
                scene = &s;
                break;
            }
        if (!scene) return api_error_response("scene not found");
        for (const auto& mid : scene->media_ids) {
            // A scene may list an id that the library no longer resolves; such an entry is passed
            // over rather than ending the search.
            const model::MediaItem* m = model::find_media(st, mid);
            if (m && name_matches(m->name, clip_name)) {
                item = *m;
                break;
            }
        }
        if (!item) return api_error_response("clip not found");
    }
    return ok_unless(start_sequence(api, *item));
}

// Shared by pause and stop. The generation is raised before the final message is posted, so the
// feed's own number is already out of date when the message goes out. The clip and the counter are
// updated even when no titler URL is set.
void end_titler_for_transport(const ApiState& api) {
    if (api.titler_clip) {
        std::lock_guard lock(api.titler_clip->mutex);
        api.titler_clip->value.reset();
    }
    if (api.play_generation) api.play_generation->fetch_add(1);
    if (!api.titler_url) return;
    std::optional<std::string> url;
    {
        std::lock_guard lock(api.titler_url->mutex);
        url = api.titler_url->value;
    }
    if (url) core::integrations()->post_titler_final(*url, api.titler_sender_id);
}

HttpResponse api_stop(const ApiState& api) {
    const std::optional<std::string> refused = queue_stop(api);
    if (api.events) api.events->send(stop_event_text());
    if (api.app) core::emit_event(*api.app, "api-stop", "null");
    end_titler_for_transport(api);
    // Read before clear_current_clip, which would lose the id the webhook needs. A stop with
    // nothing current fires no webhook, though the command and the events still go out.
    if (auto clip = current_clip()) core::integrations()->fire_webhooks("stop", *clip, api.state);
    clear_current_clip();
    return ok_unless(refused);
}

// Unlike a stop, a pause keeps the current clip, so a stop after it can still name the clip in its
// webhook. It sends no event to the WebSocket listeners or the host application.
HttpResponse api_pause(const ApiState& api) {
    const std::optional<std::string> refused = queue_pause(api);
    end_titler_for_transport(api);
    if (auto clip = current_clip()) core::integrations()->fire_webhooks("pause", *clip, api.state);
    return ok_unless(refused);
}

HttpResponse api_list_scenes(const ApiState& api) {
    std::string out;
    model::json::Writer w(out, false);
    // The shared lock is held until the text is complete, as the writer reads names and ids
    // straight from the library.
    std::shared_lock lock(api.state->mutex);
    const model::State& st = api.state->state;
    w.begin_object();
    w.key("scenes");
    w.begin_array();
    for (const auto& s : st.scenes) {
        // Counts the ids that resolve, not the length of the list: three ids of which one is gone
        // give a clip_count of 2. That agrees with the number of clips api_get_scene writes for
        // the scene.
        std::uint64_t count = 0;
        for (const auto& mid : s.media_ids)
            if (model::find_media(st, mid)) ++count;
        w.begin_object();
        w.key("clip_count");
        w.unsigned_integer(count);
        w.key("id");
        w.string(s.id);
        w.key("name");
        w.string(s.name);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return json_response(std::move(out));
}

// All ids are tried before any name, so a scene whose name equals another scene's id cannot hide
// it. Ids must match exactly, names with case ignored.
HttpResponse api_get_scene(const ApiState& api, const std::string& id_or_name) {
    std::string out;
    model::json::Writer w(out, false);
    std::shared_lock lock(api.state->mutex);
    const model::State& st = api.state->state;
    const model::Scene* scene = nullptr;
    for (const auto& s : st.scenes)
        if (s.id == id_or_name) {
            scene = &s;
            break;
        }
    if (!scene)
        for (const auto& s : st.scenes)
            if (name_matches(s.name, id_or_name)) {
                scene = &s;
                break;
            }
    if (!scene) return api_error_response("scene not found");
    w.begin_object();
    w.key("clips");
    w.begin_array();
    for (const auto& mid : scene->media_ids) {
        const model::MediaItem* m = model::find_media(st, mid);
        // An id without a library item is left out of the array, with no placeholder. An item that
        // is there but marked unavailable is written, with "available" false.
        if (!m) continue;
        w.begin_object();
        w.key("available");
        w.boolean(m->available);
        w.key("duration_secs");
        // An unknown duration or an unset marker appears as null, so each clip object has the same
        // keys.
        w.number_or_null(m->duration_secs);
        w.key("id");
        w.string(m->id);
        w.key("in_marker_secs");
        w.number_or_null(m->in_marker_secs);
        w.key("kind");
        w.string(model::media_kind_name(m->kind));
        w.key("name");
        w.string(m->name);
        w.key("out_marker_secs");
        w.number_or_null(m->out_marker_secs);
        w.end_object();
    }
    w.end_array();
    w.key("id");
    w.string(scene->id);
    w.key("name");
    w.string(scene->name);
    w.end_object();
    return json_response(std::move(out));
}

HttpResponse api_select_scene(const ApiState& api, const std::string& name) {
    std::string scene_id;
    {
        // The exclusive lock, since the active scene changes here. The block ends before
        // save_library, which is handed the same library, and the id is copied out because the
        // scene pointer is not valid beyond the lock.
        std::lock_guard edit(api.state->mutex);
        model::State& st = api.state->state;
        const model::Scene* scene = nullptr;
        for (const auto& s : st.scenes)
            if (name_matches(s.name, name)) {
                scene = &s;
                break;
            }
        if (!scene) return api_error_response("scene not found");
        scene_id = scene->id;
        st.active_scene_id = scene_id;
    }
    // The listeners are told only after the save succeeded; on a failure the caller gets an error
    // and no event goes out.
    if (!core::save_library(*api.state)) return api_error_response("save failed");
    if (api.events) api.events->send(scene_event_text(scene_id));
    if (api.app) core::emit_event(*api.app, "media-updated", model::json::quoted(scene_id));
    return api_ok_response();
}

// One of the comma-separated tokens of a header value, case ignored.
bool has_token(std::string_view value, std::string_view token) {
    // Walks the list comma by comma and trims blanks and tabs: "keep-alive, Upgrade" yields
    // "keep-alive", then "Upgrade", which matches "upgrade". Whole tokens are compared, so
    // "upgrade-x" does not match. Without a further comma the substr takes the rest, and the loop
    // ends after it.
    while (true) {
        const auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

// A WebSocket key is 16 bytes in Base64: 22 characters of the alphabet and "==".
bool is_websocket_key(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (char c : key.substr(0, 22))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return false;
    return true;
}

// Checks the handshake one header at a time, and the first failure decides the reply. Nothing is
// switched here: the 101 response carries the upgrade_websocket mark for the transport to act on.
HttpResponse api_ws_upgrade(const HttpRequest& req) {
    auto refuse = [&](int status, std::string text) {
        HttpResponse r = text_response(status, std::move(text));
        r.head = req.method == "HEAD";
        return r;
    };
    if (req.method != "GET") return refuse(405, "Request method must be `GET`");
    auto connection = req.header("Connection");
    if (!connection || !has_token(*connection, "upgrade"))
        return refuse(400, "Connection header did not include 'upgrade'");
    auto upgrade = req.header("Upgrade");
    if (!upgrade || !iequals(*upgrade, "websocket")) return refuse(400, "`Upgrade` header did not include 'websocket'");
    auto key = req.header("Sec-WebSocket-Key");
    if (!key) return refuse(400, "`Sec-WebSocket-Key` header missing");
    if (!is_websocket_key(*key)) return refuse(400, "`Sec-WebSocket-Key` header is not 16 bytes in Base64");
    auto version = req.header("Sec-WebSocket-Version");
    if (!version || *version != "13") return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (req.version < 11)
        return refuse(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    HttpResponse r;
    r.status = 101;
    r.add_header("connection", "upgrade");
    r.add_header("upgrade", "websocket");
    // Computed from the client's own key, which lets the client see that the server understood
    // this handshake and did not replay an older answer.
    r.add_header("sec-websocket-accept", websocket_accept_key(*key));
    r.upgrade_websocket = true;
    return r;
}

// Decodes each value on its own after the match, so "/start/a%2Fb" asks for the one id "a/b".
// Bytes that are not UTF-8 are refused before a route sees them, because the values are compared
// with library text and may be written into JSON.
HttpResponse run_route(const ApiState& api, const Match& m, const HttpRequest& req) {
    std::vector<std::string> values;
    for (const auto& raw : m.raw) {
        std::string v = percent_decode(raw);
        if (!model::json::is_valid_utf8(v)) return text_response(400, "Invalid URL: path parameter is not valid UTF-8");
        values.push_back(std::move(v));
    }
    // There is no default case, so that a compiler can warn when a new Route is not handled.
    switch (m.route) {
        case Route::StartId: return api_start_clip(api, values[0]);
        case Route::StartSceneClip: return api_start_scene_clip(api, values[0], values[1]);
        case Route::Start:
            resume_preview(api);
            return api_ok_response();
        case Route::Scene: return api_select_scene(api, values[0]);
        case Route::ListScenes: return api_list_scenes(api);
        case Route::GetScene: return api_get_scene(api, values[0]);
        case Route::Stop: return api_stop(api);
        case Route::Pause: return api_pause(api);
        case Route::Rewind:
            rewind_preview(api);
            return api_ok_response();
        case Route::Ws: return api_ws_upgrade(req);
        case Route::PreviewFrame: return preview_frame_response(api);
        case Route::Files: return serve_library_file(*api.state, values[0], req);
    }
    return HttpResponse{};
}

// The views point into the request target, so a Target must not outlive its request.
struct Target {
    bool valid = true;
    std::optional<std::string_view> authority;  // of the absolute form: http://authority/path
    std::string_view path;                       // query left out
};

Target split_target(std::string_view target) {
    Target t;
    if (!target.empty() && target.front() != '/') {
        const auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return t;  // no path: nothing matches
        const auto rest = target.substr(scheme + 3);
        const auto end = rest.find_first_of("/?#");
        t.authority = rest.substr(0, end);
        // Userinfo would make the authority read as one host here and another elsewhere.
        t.valid = iequals(target.substr(0, scheme), "http") && !t.authority->empty() &&
                  t.authority->find('@') == std::string_view::npos;
        target = end == std::string_view::npos || rest[end] != '/' ? std::string_view{} : rest.substr(end);
    }
    t.path = target.substr(0, target.find('?'));
    return t;
}

// Everything inside the cross-origin layer.
HttpResponse inner(const ApiState& api, const HttpRequest& req) {
    // With two Hosts the guard could check one while another part of the chain uses the other.
    std::size_t hosts = 0;
    // Each comparison adds 0 or 1, which counts the headers whatever the case of their names.
    for (const auto& h : req.headers) hosts += iequals(h.first, "Host");
    if (hosts > 1) return text_response(400, "Bad Request: more than one Host header\n");
    const Target target = split_target(req.target);
    if (!target.valid) return text_response(400, "Bad Request: unsupported request target\n");
    // A page that rebinds its own name to this machine cannot reach the API: its Host is its name.
    // An absolute target names the host itself, and passes the same guard.
    if (auto host = req.header("Host"); host && !host_allowed(*host, api.host_names))
        return text_response(403, "Forbidden: unknown Host\n");
    if (target.authority && !host_allowed(*target.authority, api.host_names))
        return text_response(403, "Forbidden: unknown Host\n");
    // Besides answering, this call puts an unknown peer on the pending list, where the operator
    // can approve it. It comes before the route match, so a client that is not approved gets the
    // same 403 for known and unknown paths.
    if (api.access && !check_client_access(*api.access, req.peer)) return text_response(403, std::string(refusal_text));

    const std::string_view path = target.path;
    const auto m = match_route(path);
    if (!m) {
        HttpResponse r;
        r.status = 404;
        return r;
    }
    // Tested after the match, so an unknown path is a 404 whatever the method, and a 405 means
    // that the path exists.
    if (req.method != "GET" && req.method != "HEAD") {
        HttpResponse r;
        r.status = 405;
        r.add_header("allow", "GET,HEAD");
        return r;
    }
    // Browsers mark requests that another site's page makes; such a page may read but never fire.
    if (has_side_effects(m->route))
        if (auto site = req.header("Sec-Fetch-Site"); site && (iequals(*site, "cross-site") || iequals(*site, "same-site")))
            return text_response(403, "Forbidden: cross-site request\n");
    HttpResponse r = run_route(api, *m, req);
    // HEAD goes through the same route as GET and is only marked here, so its headers are those
    // the GET would have had.
    if (req.method == "HEAD") r.head = true;
    return r;
}

}  // namespace

HttpResponse api_ok_response() { return json_response(R"({"ok":true})"); }

// The message goes through the JSON quoting, as it can hold text from outside this function, such
// as an output's refusal. Keys stay in ascending order: "error" before "ok".
HttpResponse api_error_response(std::string_view message) {
    return json_response("{\"error\":" + model::json::quoted(message) + ",\"ok\":false}");
}

std::string play_event_text(std::string_view clip_id) {
    return "{\"event\":\"play\",\"id\":" + model::json::quoted(clip_id) + "}";
}
std::string stop_event_text() { return R"({"event":"stop"})"; }
std::string scene_event_text(std::string_view scene_id) {
    return "{\"event\":\"scene\",\"id\":" + model::json::quoted(scene_id) + "}";
}

// Works in one pass, so decoded text is not decoded again: "%2541" becomes "%41", not "A". For
// "%2F" the digits give 2 * 16 + 15 = 47, the slash. A percent sign without two hex digits after
// it, at the end of the text for instance, is copied as it stands.
std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// IP literals pass whatever the address is, since a page that rebinds its name to this machine
// still sends that name as Host. Names must equal "localhost" or an entry of the list; a suffix or
// part of one is not enough.
bool host_allowed(std::string_view host, const std::vector<std::string>& names) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {  // [IPv6]:port
        const auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:8080" the inside is "::1" and the rest ":8080". Only a port may follow the
        // bracket, so "[::1]x" is refused. An IPv6 address without brackets fails further down,
        // where its last colon would be taken for the port's.
        const std::string inside(name.substr(1, close - 1));
        unsigned char buf[16];
        std::string_view rest = name.substr(close + 1);
        return ::inet_pton(AF_INET6, inside.c_str(), buf) == 1 && (rest.empty() || rest.front() == ':');
    }
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // the absolute form of a name
    if (name.empty()) return false;
    const std::string text(name);
    unsigned char buf[4];
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return true;
    if (iequals(name, "localhost")) return true;
    for (const auto& n : names)
        if (!n.empty() && iequals(name, n)) return true;
    return false;
}

// The host name "studio.lan" gives "studio.lan", "studio" and "studio.local", followed by what the
// hosts file adds. If the host name cannot be read the list is empty, and host_allowed then
// accepts just IP literals and "localhost".
std::vector<std::string> local_host_names() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return {};
    std::vector<std::string> names;
    // Trailing dots go because host_allowed strips the final dot of the header's name before
    // comparing. Repeats are dropped with case ignored, so a host name without a domain is not
    // listed twice.
    auto add = [&](std::string n) {
        while (!n.empty() && n.back() == '.') n.pop_back();
        if (n.empty()) return;
        for (const auto& have : names)
            if (iequals(have, n)) return;
        names.push_back(std::move(n));
    };
    const std::string full(buf);
    const std::string short_name = full.substr(0, full.find('.'));
    add(full);
    add(short_name);
    add(short_name + ".local");  // its multicast-DNS name
    // The fully qualified name and aliases: the hosts file's lines that name this host. Read
    // directly rather than through a resolver lookup, which could wait on the network at start.
    std::ifstream hosts("/etc/hosts");
    // A hosts file that cannot be opened makes the first getline fail, and the names found so far
    // are returned.
    for (std::string line; std::getline(hosts, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address;
        if (!(words >> address)) continue;
        std::vector<std::string> line_names;
        // Settled over the whole line before anything is added, so an alias that stands ahead of
        // the matching name is taken as well.
        bool ours = false;
        for (std::string w; words >> w;) {
            std::string_view bare = w;
            while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
            if (iequals(bare, full) || iequals(bare, short_name)) ours = true;
            // The move must come after the comparisons, as bare is a view into w.
            line_names.push_back(std::move(w));
        }
        if (ours)
            for (auto& n : line_names) add(std::move(n));
    }
    return names;
}

// Looks without recording: unlike the check inside inner, it leaves the pending list untouched.
// With no access record every peer passes.
bool peer_trusted(const ApiState& api, const PeerAddress& peer) {
    return !api.access || client_approved(*api.access, peer);
}

HttpResponse handle_api_request(const ApiState& api, const HttpRequest& req) {
    if (req.method == "OPTIONS") {  // preflight: answered here, whoever asks
        HttpResponse r;
        r.status = 200;
        r.add_header("access-control-allow-origin", "*");
        r.add_header("vary", std::string(vary_value));
        r.add_header("access-control-allow-methods", "*");
        r.add_header("access-control-allow-headers", "*");
        return r;
    }
    HttpResponse r = inner(api, req);
    // Set on refusals and errors too; without this header a browser would hide the reply from the
    // script of a page of another origin.
    r.set_header("access-control-allow-origin", "*");
    r.add_header("vary", std::string(vary_value));
    return r;
}

}  // namespace ruze::remote
