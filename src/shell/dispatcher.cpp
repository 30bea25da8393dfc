/*
 * Turns a named call with a JSON argument text into a run of one command and its reply.
 * invoke_handler finds the name in a fixed table, stamps and indexes the call, then runs the body
 * at once, on an ordered live lane, on the live pool or as a general task. The body decodes its
 * arguments through Args, which reads spans of the call's own text and throws ArgError at the
 * first bad one; run turns that into an error reply. The same table yields the public command_set.
 * After stop_taking_commands, a known name is answered with the shutting-down text and its body
 * does not run.
 */
#include "shell/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/app_commands.h"
#include "commands/clip_commands.h"
#include "commands/endpoint_commands.h"
#include "commands/orphans.h"
#include "commands/settings_commands.h"
#include "commands/library_commands.h"
#include "commands/scene_membership.h"
#include "ingest/jobs.h"
#include "ingest/preflight.h"
#include "ingest/remote_media.h"
#include "model/json.h"
#include "model/serialize.h"
#include "live/output_commands.h"
#include "live/mix_commands.h"
#include "live/preview_commands.h"
#include "live/status_commands.h"
#include "qzm_sender/link_commands.h"
#include "remote/remote_commands.h"
#include "shell/runtime.h"

namespace ruze::shell {

namespace {

using core::CommandResult;

// Where one argument's value lies in the call's JSON text.
struct Span {
    // Byte offsets into Call::args, end exclusive. In {"id":"a"} the value with its quotation
    // marks fills bytes 6 to 8, so its span is 6 to 9. Offsets, unlike pointers, stay right when
    // the call is moved.
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Everything a body needs once invoke_handler has returned. The name and the text are owned,
// because the caller's view of the name may be gone by the time a queued task runs. app and host
// are only referenced, so both must outlive the queued tasks.
struct Call {
    core::AppState& app;
    core::Host& host;
    std::string name;
    std::string args;    // the call's JSON text
    bool bytes = false;  // the call did not carry a JSON object
    core::Reply reply;
    core::CallOrder order = 0;                            // stamped on the main thread, as the call arrived
    // The spans are good only while args stays as it was when index_args read it.
    std::unordered_map<std::string, Span> values;        // by key
    std::unordered_map<std::string, std::string> twice;  // key given twice -> the reader's text
};

// A bad argument; ends the call before its body runs.
struct ArgError {
    // run builds the error reply from these two and adds the command's name.
    std::string key;
    std::string reason;
};

// Indexes the top-level keys with the strict reader. A text that is not one well-formed JSON
// object is a bytes payload, as before.
void index_args(Call& c) {
    // No error is reported from here. A failure only sets bytes, and Args::lookup raises it when a
    // body asks for a key, so a command that decodes no arguments runs whatever text came with it.
    try {
        model::json::Reader r(c.args);
        if (r.peek() != model::json::Reader::Token::Object) {
            c.bytes = true;
            return;
        }
        r.begin_object("a map");
        std::string_view k;
        while (r.next_key(k)) {
            std::string key(k);
            // A repeated key is noted here but refused only if the command reads that key. Having
            // the reader raise its own error and catching it at once keeps the reader's wording
            // for this place in the text. A third occurrence leaves the first message standing.
            if (c.values.count(key) && !c.twice.count(key)) {
                try {
                    r.duplicate_field(key);
                } catch (const model::json::ParseError& e) {
                    c.twice.emplace(key, e.what());
                }
            }
            r.peek();
            const std::size_t begin = r.offset();
            r.skip_value();
            c.values.emplace(key, Span{begin, r.offset()});
        }
        r.finish();
    } catch (const model::json::ParseError&) {
        c.bytes = true;
        // The error can come after some keys were indexed, so the partial result is dropped along
        // with setting bytes: a half-read object must not supply arguments.
        c.values.clear();
        c.twice.clear();
    }
}

// The reader's text without its position: argument errors of plain values name the key instead.
std::string without_position(std::string text) {
    const std::size_t at = text.rfind(" at line ");
    if (at != std::string::npos) text.resize(at);
    return text;
}

// Argument decoding by camelCase key, in declaration order (the order of the calls below). Each
// value is read from the call's own text, so record readers refuse what the state file reader
// refuses (a duplicate key included) and report positions in the text the caller sent.
class Args {
public:
    // Keeps a reference only, so an Args must not outlive its Call. Keys that the body never asks
    // for are ignored, even when they are repeated.
    explicit Args(Call& c) : c_(c) {}

    std::string text(const char* key) {
        // required runs before plain, so a missing key, a repeated key or a bytes payload is
        // reported ahead of a value of the wrong type. A JSON null does not count as missing here;
        // it goes to the reader like another value.
        return plain(key, required(key), [](model::json::Reader& r) { return r.read_string("a string"); });
    }
    std::optional<std::string> opt_text(const char* key) {
        return optional(key, [](model::json::Reader& r) { return r.read_string("a string"); });
    }
    double number(const char* key) {
        return plain(key, required(key), [](model::json::Reader& r) { return r.read_double("f64"); });
    }
    std::optional<double> opt_number(const char* key) {
        return optional(key, [](model::json::Reader& r) { return r.read_double("f64"); });
    }
    bool boolean(const char* key) {
        return plain(key, required(key), [](model::json::Reader& r) { return r.read_bool("a boolean"); });
    }
    std::optional<bool> opt_boolean(const char* key) {
        return optional(key, [](model::json::Reader& r) { return r.read_bool("a boolean"); });
    }
    std::uint8_t byte(const char* key) {
        // The limit given to the reader is what makes the cast lossless: 255 fits, and 256 is
        // refused before the cast could wrap it to 0.
        return plain(key, required(key),
                     [](model::json::Reader& r) { return static_cast<std::uint8_t>(r.read_unsigned(255, "u8")); });
    }
    std::optional<std::uint64_t> opt_unsigned(const char* key) {
        // The page's numbers are whole up to 2^53.
        return optional(key, [](model::json::Reader& r) { return r.read_unsigned(std::uint64_t{1} << 53, "u64"); });
    }
    std::vector<std::string> text_list(const char* key) { return plain(key, required(key), read_text_list); }
    std::optional<std::vector<std::string>> opt_text_list(const char* key) { return optional(key, read_text_list); }
    model::Settings settings(const char* key) {
        platform::Result<model::Settings> r = model::deserialize_settings(required(key));
        // The record reader's text is passed on without going through without_position: inside a
        // whole record the key alone would not show which part was bad.
        if (!r) throw ArgError{key, r.error().full()};
        return std::move(r.value());
    }
    std::vector<model::Endpoint> endpoints(const char* key) {
        const std::string text = required(key);
        // The shape is checked first through plain, so a value that is not an array gets the short
        // error without a position. Errors inside the list come from the second read of the same
        // text, below, with their full wording. The returned 0 is discarded.
        plain(key, text, [](model::json::Reader& r) {
            if (r.peek() != model::json::Reader::Token::Array) r.invalid_type("a sequence");
            return 0;
        });
        platform::Result<std::vector<model::Endpoint>> r = model::deserialize_endpoint_list(text);
        if (!r) throw ArgError{key, r.error().full()};
        return std::move(r.value());
    }

private:
    static std::vector<std::string> read_text_list(model::json::Reader& r) {
        std::vector<std::string> out;
        r.begin_array("a sequence");
        while (r.next_element()) out.push_back(r.read_string("a string"));
        return out;
    }
    // The value's bytes at their place in the call's text, everything before them blanked (line
    // ends kept), so that a reader's line and column are those of the text the caller sent.
    std::string value_text(const Span& span) const {
        // The text stops at span.end, so a reader meets the end of its input right after the
        // value. For {"id":"a"} and its span 6 to 9 this gives six spaces followed by "a" in its
        // quotation marks. Spaces and line ends are both JSON whitespace, so the padding does not
        // change the value.
        std::string out(span.end, ' ');
        for (std::size_t i = 0; i < span.begin; ++i)
            if (c_.args[i] == '\n') out[i] = '\n';
        std::copy(c_.args.begin() + span.begin, c_.args.begin() + span.end, out.begin() + span.begin);
        return out;
    }
    const Span* lookup(const char* key) {
        // The order of the checks matters. A bytes payload has no index at all, and a repeated key
        // still has its first span in values, which must not be handed out. Both errors apply to
        // optional keys too. A null pointer means just "absent": required makes that an error,
        // optional makes it nullopt. The pointer leads into the map, which is not changed after
        // index_args.
        if (c_.bytes)
            throw ArgError{key, "command " + c_.name + " expected a value for key " + key +
                                    " but the IPC call used a bytes payload"};
        auto twice = c_.twice.find(key);
        if (twice != c_.twice.end()) throw ArgError{key, twice->second};
        auto it = c_.values.find(key);
        return it == c_.values.end() ? nullptr : &it->second;
    }
    std::string required(const char* key) {
        const Span* v = lookup(key);
        if (!v) throw ArgError{key, "command " + c_.name + " missing required key " + key};
        return value_text(*v);
    }
    template <class Read>
    auto optional(const char* key, Read read) -> std::optional<decltype(read(std::declval<model::json::Reader&>()))> {
        // A missing key and an explicit null both give nullopt. Other values must still have the
        // right type, so a number sent for an optional string ends the call and is not taken as
        // absent.
        const Span* v = lookup(key);
        if (!v) return std::nullopt;
        const std::string text = value_text(*v);
        // The null test gets a reader of its own, so that plain starts again at the beginning of
        // the text whatever the probe consumed.
        model::json::Reader probe(text);
        if (probe.read_null()) return std::nullopt;
        return plain(key, text, read);
    }
    template <class Read>
    static auto plain(const char* key, const std::string& text, Read read)
        -> decltype(read(std::declval<model::json::Reader&>())) {
        // The reader's exception must not leave here as it is: ArgError is the one type that run
        // catches and answers.
        try {
            model::json::Reader r(text);
            return read(r);
        } catch (const model::json::ParseError& e) {
            throw ArgError{key, without_position(e.what())};
        }
    }
    Call& c_;
};

void answer(Call& c, const CommandResult& r) { core::send(c.reply, r); }

void reply_string_list(Call& c, const std::vector<std::string>& list) {
    // The writer adds the quotation marks and separators; an empty list is sent as [].
    std::string out;
    model::json::Writer w(out, false);
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
    c.reply(true, std::move(out));
}

// What the jobs that a command starts need: the library, the host for events, the job runner.
ingest::JobEnv job_env(Call& c) { return app_job_env(c.app.library, c.host); }

// For commands with nothing to return: success replies null, failure replies the bare message and
// not the full() text that Args uses for records.
CommandResult from_status(const platform::Status& s) {
    return s ? CommandResult::null() : CommandResult::error(s.error().message);
}

// One command. run is a plain function pointer, so a body's lambda can capture nothing and gets
// all it needs through its Call. An in_place body finishes on the thread that called
// invoke_handler, before that returns, and holds the thread up for as long as it takes; slow work
// belongs in a queued body.
struct Entry {
    std::string_view name;
    bool in_place;
    void (*run)(Call&);
};

// Table order is the command set's order. Each body decodes its arguments first; the first bad
// one ends the call.
constexpr Entry entries[] = {
    {"get_full_state", false, [](Call& c) {
         Args a(c);
         const bool revisions = a.opt_boolean("peakRevisions").value_or(false);
         const auto since = a.opt_unsigned("since");
         auto changed = a.opt_text_list("changed");
         std::optional<commands::HeldRecords> held;
         // changed counts only together with since. since 5 with changed ["a"] holds 5 and "a",
         // since 5 alone holds 5 and an empty list, and changed alone leaves held empty. changed
         // is decoded in all three cases, so a malformed one ends the call even without since.
         if (since) held = commands::HeldRecords{*since, changed ? std::move(*changed) : std::vector<std::string>{}};
         answer(c, commands::get_full_state(c.app, revisions ? commands::PeaksForm::Revision : commands::PeaksForm::Values,
                                            held));
     }},
    {"get_all_tags", false, [](Call& c) { answer(c, commands::get_all_tags(c.app)); }},
    {"get_media_item", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         answer(c, commands::get_media_item(c.app, id));
     }},
    {"get_media_peaks", false, [](Call& c) {
         Args a(c);
         auto ids = a.text_list("ids");
         answer(c, commands::get_media_peaks(c.app, ids));
     }},
    {"get_output_status", true, [](Call& c) { answer(c, live::get_output_status(c.app, c.host)); }},
    {"get_on_air", true, [](Call& c) {
         Args a(c);
         const bool page_load = a.opt_boolean("pageLoad").value_or(false);
         answer(c, live::get_on_air(c.app, c.host, page_load));
     }},
    {"get_receivers", true, [](Call& c) { answer(c, qzm_sender::get_receivers(c.app, c.host)); }},
    {"add_scene", false, [](Call& c) {
         Args a(c);
         auto name = a.text("name");
         answer(c, commands::add_scene(c.app, name));
     }},
    {"remove_scene", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         answer(c, commands::remove_scene(c.app, id));
     }},
    {"rename_scene", false, [](Call& c) {
         Args a(c);
         // Arguments go into locals one line at a time because C++ does not fix the order in which
         // a function's arguments are evaluated. With both keys missing, id has to be the one
         // reported, as the first declared.
         auto id = a.text("id");
         auto name = a.text("name");
         answer(c, commands::rename_scene(c.app, id, name));
     }},
    {"set_active_scene", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         answer(c, commands::set_active_scene(c.app, id));
     }},
    {"add_media_to_scene", false, [](Call& c) {
         Args a(c);
         std::string scene = a.text("sceneId");
         std::string media = a.text("mediaId");
         answer(c, commands::add_media_to_scene(c.app, job_env(c), scene, media));
     }},
    {"remove_media_from_scene", false, [](Call& c) {
         Args a(c);
         std::string scene = a.text("sceneId");
         std::string media = a.text("mediaId");
         answer(c, commands::remove_media_from_scene(c.app, scene, media));
     }},
    {"reorder_media_in_scene", false, [](Call& c) {
         Args a(c);
         auto scene = a.text("sceneId");
         auto ids = a.text_list("mediaIds");
         answer(c, commands::reorder_media_in_scene(c.app, scene, ids));
     }},
    {"set_scene_grid", false, [](Call& c) {
         Args a(c);
         auto scene = a.text("sceneId");
         auto cols = a.byte("cols");
         auto rows = a.byte("rows");
         answer(c, commands::set_scene_grid(c.app, scene, cols, rows));
     }},
    {"reorder_scenes", false, [](Call& c) {
         Args a(c);
         auto ids = a.text_list("sceneIds");
         answer(c, commands::reorder_scenes(c.app, ids));
     }},
    {"add_local_media", false, [](Call& c) {
         auto path = Args(c).text("path");
         // The ingest call returns a record and not a CommandResult, so the reply is made here:
         // the new item as JSON, or the bare error message.
         platform::Result<model::MediaItem> r = ingest::add_local_media(c.app, job_env(c), path);
         answer(c, r ? CommandResult::json(model::serialize_media_item(r.value()))
                : CommandResult::error(r.error().message));
     }},
    {"add_remote_media", false, [](Call& c) {
         auto url = Args(c).text("url");
         platform::Result<model::MediaItem> r = ingest::add_remote_media(c.app, job_env(c), url);
         answer(c, r ? CommandResult::json(model::serialize_media_item(r.value()))
                : CommandResult::error(r.error().message));
     }},
    {"retry_download", false, [](Call& c) {
         auto id = Args(c).text("id");
         answer(c, from_status(ingest::retry_download(c.app, job_env(c), id)));
     }},
    {"regenerate_thumbnail", false, [](Call& c) {
         auto id = Args(c).text("id");
         answer(c, from_status(ingest::regenerate_thumbnail(c.app, job_env(c), id)));
     }},
    {"generate_thumbnail_at", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         auto secs = a.number("secs");
         answer(c, from_status(ingest::generate_thumbnail_at(c.app, job_env(c), id, secs)));
     }},
    {"regenerate_proxy", false, [](Call& c) {
         auto id = Args(c).text("id");
         answer(c, from_status(ingest::regenerate_proxy(c.app, job_env(c), id)));
     }},
    {"rename_media", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         auto name = a.text("name");
         // The stamp taken on arrival goes along, so the command can tell the order of the page's
         // calls however late its task comes to run. The other clip edits below that pass c.order
         // do so for the same reason.
         answer(c, commands::rename_media(c.app, id, name, c.order));
     }},
    {"remove_media", false, [](Call& c) { answer(c, commands::remove_media(c.app, Args(c).text("id"))); }},
    {"update_tags", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         auto tags = a.text_list("tags");
         answer(c, commands::update_tags(c.app, id, tags, c.order));
     }},
    {"set_in_marker", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         auto secs = a.number("secs");
         answer(c, commands::set_in_marker(c.app, id, secs, c.order));
     }},
    {"set_out_marker", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         auto secs = a.number("secs");
         answer(c, commands::set_out_marker(c.app, id, secs, c.order));
     }},
    {"clear_markers", false, [](Call& c) { answer(c, commands::clear_markers(c.app, Args(c).text("id"), c.order)); }},
    {"set_loop_mode", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         auto enabled = a.boolean("enabled");
         answer(c, commands::set_loop_mode(c.app, id, enabled, c.order));
     }},
    {"set_thumbnail", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         auto path = a.text("path");
         answer(c, commands::set_thumbnail(c.app, id, path, c.order));
     }},
    {"reset_thumbnail", false, [](Call& c) { answer(c, commands::reset_thumbnail(c.app, Args(c).text("id"), c.order)); }},
    {"play_media", false, [](Call& c) {
         auto id = Args(c).text("id");
         answer(c, live::play_media(c.app, c.host, id));
     }},
    {"play_to_ndi", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         // start and force stay optional all the way into play_to_ndi, which can therefore tell a
         // value that was not given from 0 or false.
         auto start = a.opt_number("startSecs");
         auto force = a.opt_boolean("force");
         answer(c, live::play_to_ndi(c.app, c.host, id, start, force));
     }},
    {"pause_ndi", false, [](Call& c) { answer(c, live::pause_ndi(c.app, c.host)); }},
    {"stop_media", false, [](Call& c) { answer(c, live::stop_media(c.app, c.host)); }},
    {"pause_media", false, [](Call& c) { answer(c, live::pause_media(c.app, c.host)); }},
    {"seek_media", false, [](Call& c) {
         auto secs = Args(c).number("secs");
         answer(c, live::seek_media(c.app, c.host, secs));
     }},
    {"rewind_media", false, [](Call& c) { answer(c, live::rewind_media(c.app, c.host)); }},
    {"get_playback_state", false, [](Call& c) { answer(c, live::get_playback_state(c.app, c.host)); }},
    {"get_playback_position", false, [](Call& c) { answer(c, live::get_playback_position(c.app, c.host)); }},
    {"load_preview", false, [](Call& c) {
         Args a(c);
         auto id = a.opt_text("id");
         auto start = a.opt_number("startSecs");
         answer(c, live::load_preview(c.app, c.host, id, start));
     }},
    {"get_preview_clip", false, [](Call& c) { answer(c, live::get_preview_clip(c.app, c.host)); }},
    {"stop_video", false, [](Call& c) { answer(c, live::stop_video(c.app, c.host)); }},
    {"stop_audio", false, [](Call& c) { answer(c, live::stop_audio(c.app, c.host)); }},
    {"mix_audio", false, [](Call& c) {
         Args a(c);
         auto path = a.text("path");
         auto id = a.text("id");
         auto start = a.number("startSecs");
         auto end = a.opt_number("endSecs");
         answer(c, live::mix_audio(c.app, c.host, path, id, start, end));
     }},
    {"stop_mix_clip", false, [](Call& c) {
         auto id = Args(c).text("id");
         answer(c, live::stop_mix_clip(c.app, c.host, id));
     }},
    {"write_clipboard", true, [](Call& c) {
         auto text = Args(c).text("text");
         answer(c, commands::write_clipboard(text));
     }},
    {"set_ndi_end", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         auto end = a.opt_number("endSecs");
         answer(c, live::set_ndi_end(c.app, c.host, id, end));
     }},
    {"set_clip_volume", false, [](Call& c) {
         Args a(c);
         auto id = a.text("id");
         auto vol = a.number("vol");
         answer(c, live::set_clip_volume(c.app, c.host, id, vol, c.order));
     }},
    {"get_settings", false, [](Call& c) { answer(c, commands::get_settings(c.app)); }},
    {"update_settings", false, [](Call& c) {
         auto settings = Args(c).settings("settings");
         answer(c, commands::update_settings(c.app, settings));
     }},
    {"get_available_encoders", true, [](Call& c) { reply_string_list(c, ingest::get_available_encoders(c.app)); }},
    {"get_available_qzm_codecs", true, [](Call& c) { reply_string_list(c, c.app.qzm_codecs); }},
    {"get_stream_info", false, [](Call& c) { answer(c, live::get_stream_info(c.app, c.host)); }},
    {"get_endpoints", false, [](Call& c) { answer(c, commands::get_endpoints(c.app)); }},
    {"update_endpoints", false, [](Call& c) {
         auto endpoints = Args(c).endpoints("endpoints");
         answer(c, commands::update_endpoints(c.app, std::move(endpoints)));
     }},
    {"webhook_fire", false, [](Call& c) {
         Args a(c);
         auto event = a.text("event");
         auto clip = a.opt_text("clipId");
         answer(c, remote::webhook_fire(c.app, c.host, event, std::move(clip)));
     }},
    {"preflight_check", false, [](Call& c) {
         std::string out = "[";
         // A length above 1 means that an element already follows the bracket, so the comma goes
         // before each element but the first. Payloads A and B build "[A", "[A,B" and then
         // "[A,B]"; no notifications give "[]".
         for (const auto& n : ingest::preflight_check(c.app)) out += (out.size() > 1 ? "," : "") + core::notify_payload(n);
         answer(c, CommandResult::json(out + "]"));
     }},
    {"pick_directory", false, [](Call& c) {
         auto current = Args(c).opt_text("current");
         // The one body that sends no answer of its own: the reply goes to pick_directory, which
         // has to use it. A bad argument is still answered by run, since it throws before the
         // handover.
         commands::pick_directory(std::move(current), c.reply);
     }},
    {"scan_orphans", false, [](Call& c) { answer(c, commands::scan_orphans(c.app)); }},
    {"cleanup_orphans", false, [](Call& c) { answer(c, commands::cleanup_orphans(c.app, c.host)); }},
    {"list_pending_clients", true, [](Call& c) { answer(c, remote::list_pending_clients(c.app, c.host)); }},
    {"approve_client", true, [](Call& c) {
         auto ip = Args(c).text("ip");
         answer(c, remote::approve_client(c.app, c.host, ip));
     }},
    {"deny_client", true, [](Call& c) {
         auto ip = Args(c).text("ip");
         answer(c, remote::deny_client(c.app, c.host, ip));
     }},
    {"quit_app", false, [](Call& c) {
         // kill has no default. A call without it is refused and quit_app is not reached.
         auto kill = Args(c).boolean("kill");
         answer(c, commands::quit_app(c.host, kill));
     }},
};

// make_command_set walks the table by kCommandCount, so the two must agree. A new command needs
// its row here and the constant raised, and a live one also a name in live_lane or
// is_live_command.
static_assert(std::size(entries) == kCommandCount);

constexpr std::array<CommandInfo, kCommandCount> make_command_set() {
    std::array<CommandInfo, kCommandCount> out{};
    for (std::size_t i = 0; i < kCommandCount; ++i) out[i] = CommandInfo{entries[i].name, entries[i].in_place};
    return out;
}

// The lane of a live command that runs in the order of the page's calls: the orders of the
// program outputs and the audio mix, and the preview player's commands. The other live commands
// (volumes, stream information, quit) run as soon as a thread of the live pool is free; a volume
// call keeps its place in the page's order through its stamp.
std::optional<LiveLane> live_lane(std::string_view name) {
    // These names are matched by spelling against the table, with no check at compile time. A name
    // that differs from its row leaves that command without its lane, and it runs as an unordered
    // task.
    static constexpr std::string_view outputs[] = {
        "play_to_ndi", "pause_ndi", "stop_video", "set_ndi_end", "stop_audio", "mix_audio", "stop_mix_clip",
    };
    static constexpr std::string_view preview[] = {
        "play_media",   "pause_media",        "stop_media",            "seek_media",       "rewind_media",
        "load_preview", "get_playback_state", "get_playback_position", "get_preview_clip",
    };
    if (std::find(std::begin(outputs), std::end(outputs), name) != std::end(outputs)) return LiveLane::Outputs;
    if (std::find(std::begin(preview), std::end(preview), name) != std::end(preview)) return LiveLane::Preview;
    return std::nullopt;
}

// The pointer leads into the static table, so queued tasks may keep it. The first match wins, so
// names in the table must be unique. An unknown name gives a null pointer.
const Entry* find_entry(std::string_view name) {
    // Exact bytes: no case folding or trimming.
    for (const auto& e : entries)
        if (e.name.size() == name.size() && e.name == name) return &e;
    return nullptr;
}

void run(const Entry& e, Call& c) {
    // For rename_scene called with {"id":"a"}, the second decode throws key "name" with the reason
    // "command rename_scene missing required key name". The command itself has not been called by
    // then, so a refused call changes nothing.
    try {
        e.run(c);
    } catch (const ArgError& err) {
        answer(c, CommandResult::error("invalid args `" + err.key + "` for command `" + c.name + "`: " + err.reason));
    }
}

// Goes from true to false once and is not set back. It is atomic because the stop and the check in
// invoke_handler may happen on different threads.
std::atomic<bool> g_taking_commands{true};

}  // namespace

// Built from constants, so it is ready before dynamic initialisers in other sources run. Its order
// is that of the table.
const std::array<CommandInfo, kCommandCount> command_set = make_command_set();

const char* const shutting_down_text = "the application is shutting down";

// Turns away new calls only. Tasks queued earlier still run, because run does not look at the
// flag.
void stop_taking_commands() { g_taking_commands.store(false); }

// A command with a lane is live by that alone and needs no second listing here. The live queries
// that run in place, such as get_output_status, are not counted: this is about which pool a queued
// body goes to.
bool is_live_command(std::string_view name) {
    static constexpr std::string_view unordered[] = {"set_clip_volume", "get_stream_info", "quit_app"};
    return live_lane(name) || std::find(std::begin(unordered), std::end(unordered), name) != std::end(unordered);
}

std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

// Returns false only for an unknown name, and then no reply has been sent, so the caller has to
// answer. True means that the reply has been sent or now belongs to the command's body.
bool invoke_handler(core::AppState& app, core::Host& host, std::string_view name, std::string args_json,
                    core::Reply reply) {
    const Entry* e = find_entry(name);
    if (!e) return false;
    // Checked after the lookup, so an unknown name is still reported as unknown during shutdown.
    // The reply is sent at once, and no order stamp is used up.
    if (!g_taking_commands.load()) {
        core::send(reply, CommandResult::error(shutting_down_text));
        return true;
    }
    // No text at all counts as an object without keys. Left empty it would be indexed as a bytes
    // payload, and even a command with only optional arguments would fail.
    if (args_json.empty()) args_json = "{}";
    // Shared ownership keeps the call alive until its task has run, since this function returns
    // first. The stamp is taken here, before queueing, so it reflects arrival and not the moment a
    // thread becomes free.
    auto call = std::make_shared<Call>(Call{app, host, std::string(name), std::move(args_json), false, std::move(reply),
                                            core::next_call_order(), {}, {}});
    index_args(*call);
    // in_place is tested first and so overrides the lane lists. Lanes come next: is_live_command
    // is also true for commands with a lane, and testing it earlier would send them to the live
    // pool without their order.
    if (e->in_place) {
        run(*e, *call);
    } else if (auto lane = live_lane(e->name)) {
        spawn_live_task(*lane, [e, call] { run(*e, *call); });
    } else if (is_live_command(e->name)) {
        spawn_live_task([e, call] { run(*e, *call); });
    } else {
        spawn_task([e, call] { run(*e, *call); });
    }
    return true;
}

}  // namespace ruze::shell
