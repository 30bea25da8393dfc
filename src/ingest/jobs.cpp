/*
 * Takes a clip from its file to a finished library record: probe, decode test, thumbnail or
 * waveform peaks, and proxy. The request functions read what they need under the library's lock,
 * then start a flow whose stages wait in lanes, short tool runs in the quick one and encodes in
 * the proxy one. A stage hands on by queueing the next, and a retry is the same step queued again
 * after a pause with its count raised. Results reach the clip through write_back. The proxying
 * mark and download_progress double as a note of unfinished work, which collect_interrupted_jobs
 * reads to find what has to be resumed.
 */
#include "ingest/jobs.h"
#include "ingest/job_steps.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>

#include "ingest/decodable.h"
#include "ingest/folders.h"
#include "ingest/job_lock.h"
#include "ingest/probe.h"
#include "core/process.h"
#include "ingest/proxy.h"
#include "ingest/remote_media.h"
#include "ingest/thumbnail.h"
#include "ingest/tool_limits.h"
#include "core/tools.h"
#include "ingest/waveform.h"
#include "model/state_store.h"
#include "platform/log.h"
#include "core/events.h"

namespace ruze::ingest {
namespace fs = std::filesystem;

namespace {

// Progress and failure lines of the jobs go to standard error, one line each.
void say(const std::string& line) {
    // Put together first and written with one call, so that lines from jobs on different threads
    // do not mix in the middle.
    std::string out = "[dorv-ruze] " + line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
}


// Trailing slashes are dropped first: "/a/b.mov/" gives "b.mov". The loop stops at one character,
// so "/" is left for the split below, which returns an empty string for it.
std::string last_component(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// One decimal for messages: 12.34 becomes "12.3". A number too long for the buffer is cut off, not
// written past its end.
std::string fixed1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Whatever is not one of the two local kinds counts as remote, so a kind added to the enum is
// treated as a link's clip until it is named here.
bool is_remote(model::MediaKind k) {
    return k != model::MediaKind::LocalVideo && k != model::MediaKind::LocalAudio;
}

// The lock is held just for the look, so the clip can be removed right after a true answer. Use it
// to save needless work, not as a guarantee for a later write.
bool clip_exists(const JobEnv& env, const std::string& id) {
    std::shared_lock lock(env.library->mutex);
    return model::find_media(env.library->state, id) != nullptr;
}

}  // namespace

// Errors other than a time limit pass here without a word, so a caller that wants them known has
// to report them itself.
void notify_if_out_of_time(const JobEnv& env, const char* source, const platform::Error& error) {
    const std::string text = error.full();
    if (env.host && core::stopped_at_time_limit(text)) core::emit_notify(*env.host, source, "error", text);
}

// A test that ran out of time answers false, which leads the caller on to a proxy. A stopped test
// answers false as well, without a message, so the caller has to check for the stop before it acts
// on the answer.
bool decodable_for_job(const JobEnv& env, const std::string& path, const StopHandle& stop) {
    const DecodeTest d = decode_test(path, stop.token());
    if (d.answer != Decodable::OutOfTime) return d.answer == Decodable::Yes;
    if (!stop.stop_requested()) {
        // The proxy's own run then says whether the file can be read at all.
        const std::string text = "decode test of " + path + " " + d.limit_text;
        say(text + " -> proxy");
        if (env.host) core::emit_notify(*env.host, "Import", "error", text);
    }
    return false;
}

// Decides by the text of the error whether a later try may succeed: a time limit or a tool that
// did not start may pass, anything else is final. The texts are therefore part of the contract:
// "ffmpeg thumbnail at 3.0s: ..." from run_thumbnail_at is found here, while its "thumbnail at
// 3.0s failed for ..." is not. Rewording such a message changes whether its step is retried.
bool may_pass(const platform::Error& error) {
    const std::string text = error.full();
    if (core::stopped_at_time_limit(text)) return true;
    // The start errors of the tool runs (ffprobe, ffmpeg's proxy, thumbnail and peaks runs, yt-dlp).
    for (const char* start_failed :
         {"not found (install ffmpeg): ", "ffmpeg spawn", "ffmpeg thumbnail at ", "yt-dlp not found: "})
        if (text.find(start_failed) != std::string::npos) return true;
    return false;
}

// How long a file must still be left alone before it counts as settled. With a settling time of
// 3000 ms and a last write 1000 ms ago the answer is 2000 ms. No value means there is nothing to
// wait for: the file is missing, old enough, or dated in the future.
std::optional<std::chrono::milliseconds> unsettled_for(const FileStamp& stamp, std::chrono::milliseconds settle,
                                                       std::chrono::system_clock::time_point now) {
    if (!stamp.exists) return std::nullopt;
    const auto age = std::chrono::nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() - stamp.mtime_ns);
    // A time in the future (another machine's clock on a share) says nothing of a writer.
    if (age < std::chrono::nanoseconds(0) || age >= settle) return std::nullopt;
    // Rounded up, since a rest of 0.4 ms would otherwise become a pause of 0 and the file would be
    // looked at before its settling time was over.
    return std::chrono::ceil<std::chrono::milliseconds>(settle - age);
}

// stat follows symbolic links, so a link to a regular file gets the stamp of that file. A missing
// path, a folder and a pipe give the same empty stamp and cannot be told apart by it.
FileStamp stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // One count of nanoseconds: 12 s and 5 ns become 12000000005. The seconds are widened before
    // the multiplication so that it is done in 64 bits.
    return FileStamp{true, static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The record is asked and not the file, so a clip whose probe failed still answers true and gets
// another import at the next start or when it is dropped again.
bool needs_metadata(const model::MediaItem& m) {
    // An import writes the duration with the rest at once; a link's clip has its duration from
    // the link's facts, and its picture size only once its file was probed.
    return is_remote(m.kind) ? !m.width : !m.duration_secs;
}

// Cuts the last extension alone: "/media/show.part1.mov" is named "show.part1". A name that begins
// with its one dot, such as ".hidden", is kept whole, as cutting there would leave nothing.
std::string media_name_for_path(const std::string& path) {
    std::string name = last_component(path);
    // The empty name comes from an empty path or from "/".
    if (name.empty() || name == "." || name == ".." || name == "/") return "unknown";
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name = name.substr(0, dot);
    return name;
}

// Goes by the extension without opening the file: "Take.WAV" is audio, while an unknown or missing
// extension counts as video. The probe later finds out on its own whether there is a picture.
model::MediaKind media_kind_for_path(const std::string& path) {
    std::string name = last_component(path);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return model::MediaKind::LocalVideo;
    std::string ext = name.substr(dot + 1);
    // The parameter is unsigned because tolower is undefined for negative values, which a plain
    // char can hold for bytes outside ASCII.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* a : {"mp3", "wav", "ogg", "aac", "m4a", "flac", "opus"})
        if (ext == a) return model::MediaKind::LocalAudio;
    return model::MediaKind::LocalVideo;
}

// Queues a stage under the same job, so that a chain of stages shares one registration and one
// stop.
void JobFlow::then(Lane lane, Stage stage) const {
    // The task's copy of the flow keeps the job registered while the stage waits in its lane; a
    // lane that drops the task unrun lets go of it, and the job leaves the registry with it.
    env_.lane(lane)([flow = *this, stage = std::move(stage)] {
        // A stop asked for during the wait is noticed here and the stage is skipped whole,
        // including any mark on the clip that it would have taken back.
        if (!flow.stopped()) stage(flow);
    });
}

// The pause is spent in the timer and takes no place in a lane. Afterwards the stage queues like
// any other, so it may start later than the pause alone suggests. An environment can bring its own
// timer; otherwise the shared one of the job lanes is used.
void JobFlow::then_after(std::chrono::milliseconds pause, Lane lane, Stage stage) const {
    PauseTimer& pauses = env_.pauses ? *env_.pauses : job_lanes().pauses();
    pauses.after(
        pause,
        [flow = *this, lane, stage = std::move(stage)]() mutable {
            // The stage is moved out of the task, which is why the lambda is mutable and good for
            // a single run.
            if (!flow.stopped()) flow.then(lane, std::move(stage));
        },
        [stop = ticket_->stop_handle()] { return stop->stop_requested(); });
}

// The job is registered before its first stage is queued, so it can be found and stopped while it
// still waits. The local flow ends with this function; from then on the queued copy keeps the job
// alive.
void spawn_flow(const JobEnv& env, Lane first, JobKind kind, std::string label, JobFlow::Stage stage) {
    JobFlow flow(register_job(kind, std::move(label)), env);
    flow.then(first, std::move(stage));
}

// The test for a running job and the registration are one call, so two callers cannot both find
// the clip idle and start. False means that nothing was queued and the stage was dropped.
bool spawn_flow_if_idle(const JobEnv& env, Lane first, JobKind kind, std::string label, JobFlow::Stage stage) {
    std::shared_ptr<JobTicket> ticket = register_job_if_idle(kind, std::move(label));
    if (!ticket) return false;
    JobFlow(std::move(ticket), env).then(first, std::move(stage));
    return true;
}

// True means that another try is queued: the caller must return at once, without reporting a final
// failure or taking back the clip's marks. False leaves the failure to the caller. The count is
// that of the retries so far: with 0 the pause is retry_pause(0) and the step then runs with 1.
bool try_again_later(const JobFlow& job, Lane lane, const platform::Error& error, std::size_t retries,
                     const std::function<void(const std::string&)>& tell, RetriedStep step) {
    if (!may_pass(error) || !may_try_again(retries)) return false;
    const auto pause = retry_pause(retries);
    tell(error.full() + "; trying again in " + core::duration_text(pause));
    job.then_after(pause, lane, [step = std::move(step), n = retries + 1](const JobFlow& next) { step(next, n); });
    return true;
}

namespace {

// The proxy stage of a file's work, in the proxy lane: the clip was marked as proxying by the
// quick stage and keeps the mark while it waits there, and while it waits to be tried again.
void proxy_stage(const JobFlow& job, FileWork work) {
    const JobEnv& env = job.env();
    const std::string& path = work.path;
    const bool lines = !is_remote(work.kind);
    // Written at the first try alone; a retry has already announced itself with its reason.
    if (lines && work.retries == 0) say("starting proxy generation for " + path);
    ProxyRequest req = proxy_request(work.clip_id, path, work.settings);
    req.folder = folder_for_job(work.settings.proxy_media_path, MediaFolder::Proxies, env.host);
    // An empty answer is neither a proxy nor an error: nothing is told, retried or written, and
    // the clip's mark stays as it is.
    auto proxy = proxy_for_job(req, job.stop(), ClipGate::Entry::Wait);
    if (!proxy) return;
    // Tried before the notice below, so that the operator hears of a failure when it is final and
    // not at every attempt.
    if (!*proxy && try_again_later(
                       job, Lane::Proxy, proxy->error(), work.retries,
                       [&](const std::string& why) { say("proxy of " + path + ": " + why); },
                       [work](const JobFlow& next, std::size_t n) {
                           FileWork again = work;
                           again.retries = n;
                           proxy_stage(next, again);
                       }))
        return;
    if (!*proxy && env.host)
        core::emit_notify(*env.host, "Proxy", "error", "Proxy generation failed: " + proxy->error().full());
    // The mark goes on success and on final failure alike. Left set on a clip without a proxy, it
    // would have the encode resumed at the next start.
    write_back(env, work.clip_id, [&](model::MediaItem& m) {
        if (*proxy) {
            if (lines) say("proxy written: " + proxy->value().path);
            take_proxy(m, proxy->value());
        } else if (lines) {
            say("proxy FAILED for " + path + ": " + proxy->error().full());
        }
        m.proxying = false;
    });
}

// A failed step of the quick stage, kept until the stage knows whether it tries again.
struct StepFailure {
    std::string line;    // the standard-error line of its final failure
    std::string notice;  // what the operator is told then
    // One failure of this sort is enough for the whole look at the file to be repeated.
    bool may_pass;
};

}  // namespace

// One look at a file: its steps gather results and failures without reporting the failures. What
// the probe gave is then written to the clip, and one of three ways follows: look again because
// the file changes or a failure may pass, wait out the settling time, or finish with the notices
// and the proxy. Both waits give the quick lane free.
void import_media_job(const JobFlow& job, FileWork work) {
    const JobEnv& env = job.env();
    StopHandle& stop = job.stop();
    auto token = stop.token();
    const std::string& path = work.path;
    const bool lines = !is_remote(work.kind);

    // Taken before the first tool runs, so that a write during the look shows as a difference from
    // the stamp taken at the end.
    const FileStamp before = stamp_of(path);
    // Without that flag a missing file goes on to the probe, whose failure is reported like any
    // other.
    if (!before.exists && work.quiet_if_missing) return;
    std::vector<StepFailure> failures;
    auto probe = probe_media(path, token);
    // A stopped run says nothing about the file, so the job leaves without writing or reporting.
    // The same check follows the later tool runs for the same reason.
    if (stop.stop_requested()) return;
    bool decodable = true;
    std::optional<std::string> thumb;
    std::optional<std::vector<float>> peaks;
    // Without a probe it is unknown whether there is a picture, so neither thumbnail nor peaks are
    // tried, and this one failure decides about another look.
    if (!probe) {
        const std::string why = probe.error().full();
        failures.push_back({"metadata discovery FAILED for " + path + ": " + why, "Couldn't read " + path + ": " + why,
                            may_pass(probe.error())});
    } else {
        const MediaProbe& p = probe.value();
        const DecodeTest test = decode_test(path, token);
        if (stop.stop_requested()) return;
        if (test.answer == Decodable::OutOfTime) {
            // Out of time it counts as not directly decodable: the proxy's own run then tells
            // whether the file can be read at all.
            decodable = false;
            const std::string text = "decode test of " + path + " " + test.limit_text;
            failures.push_back({text + " -> proxy", text, true});
        } else {
            decodable = test.answer == Decodable::Yes;
        }
        // A clip gets a thumbnail or peaks here, never both, and a failure of either does not hold
        // back the rest of the probe's facts.
        if (!p.audio_only) {
            const std::string folder =
                folder_for_job(work.settings.thumbnail_cache_path, MediaFolder::Thumbnails, env.host);
            auto t = generate_thumbnail(path, folder, work.clip_id, p.duration_secs, false, token);
            if (stop.stop_requested()) return;
            if (t) {
                if (lines) say("thumbnail: " + t.value());
                thumb = t.value();
            } else {
                const std::string why = t.error().full();
                failures.push_back({"thumbnail FAILED for " + path + ": " + why,
                                    "No thumbnail for " + path + ": " + why, may_pass(t.error())});
            }
        } else {
            auto w = extract_waveform(path, token);
            if (stop.stop_requested()) return;
            if (w) {
                if (lines) say("waveform peaks extracted");
                peaks = std::move(w.value());
            } else {
                const std::string why = w.error().full();
                failures.push_back({"waveform FAILED for " + path + ": " + why,
                                    "No waveform for " + path + ": " + why, may_pass(w.error())});
            }
        }
    }

    // A file that changed meanwhile is still being written: what it gave is shown, and it is
    // looked at again (its proxy waits until it has stopped changing).
    const FileStamp after = stamp_of(path);
    // The first comparison finds a change since the previous look or since the drop, the second a
    // change while the tools ran.
    const bool changing = (work.seen && *work.seen != before) || before != after;
    // Points into failures, so the vector must stay untouched until the retry branch below has
    // used it. The lambda finish takes the vector over after that branch has returned.
    const StepFailure* passing = nullptr;
    for (const StepFailure& f : failures)
        if (f.may_pass && !passing) passing = &f;
    // A changing file is looked at again however often that has happened; failures that may pass
    // are bound by the retry count.
    const bool again = changing || (passing && may_try_again(work.retries));
    // A file written to a moment ago may be written to again: it is taken as it is once it has
    // been left alone for the settling time (a download's file is complete when it is named).
    const std::optional<std::chrono::milliseconds> settling =
        is_remote(work.kind) ? std::nullopt : unsettled_for(after, tool_limits().settle);

    // Stays false when the probe failed, so no proxy is queued for a file that could not be read.
    bool due = false;
    if (probe) {
        const MediaProbe& p = probe.value();
        due = proxy_due(p, decodable, work.kind, work.settings);
        const std::string peaks_folder =
            peaks ? folder_for_job(work.settings.proxy_media_path, MediaFolder::Proxies, env.host) : std::string();
        // The lambda also corrects due, which the next look and finish read below, so it has to
        // have run by the time write_back returns.
        write_back(env, work.clip_id, [&](model::MediaItem& m) {
            // A clip looked at again that has its proxy keeps it.
            if (m.proxy_path) due = false;
            // Marked while it settles or waits to be looked at again too, so that an end meanwhile
            // leaves its proxy to resume at the next start; a later look that finds none due
            // takes back the mark this work set.
            store_processed_media(m, p, thumb, peaks, peaks_folder, due);
            if (!due && work.marked) m.proxying = false;
        });
    }
    FileWork next = work;
    // The new baseline: the next look compares against it and so notices a write that happened
    // during the pause.
    next.seen = after;
    // After a failed probe the earlier value stays, so that a mark set by a previous look is still
    // known and can be taken back.
    if (probe) next.marked = due;
    // A clip removed meanwhile has nothing to show it on.
    if ((again || settling) && !clip_exists(env, work.clip_id)) return;
    // Two counts set the pauses: follows for a changing file, retries for failures. A change
    // clears the retries, since the earlier failures may have come from half-written content. With
    // follows 1 and retries 2, a change gives a pause of retry_pause(1), then follows 2 and
    // retries 0.
    if (again) {
        std::chrono::milliseconds pause;
        if (changing) {
            pause = retry_pause(work.follows);
            ++next.follows;
            next.retries = 0;
            say(path + " is still changing: looking at it again in " + core::duration_text(pause));
        } else {
            // Without a change, another look is due to a failure that may pass, so passing is not
            // null in this branch.
            pause = retry_pause(work.retries);
            ++next.retries;
            say(passing->notice + "; trying again in " + core::duration_text(pause));
        }
        // The failures of this look are dropped with it; the next look gathers its own, and no
        // proxy is queued before then.
        job.then_after(pause, Lane::Quick, [next](const JobFlow& flow) { import_media_job(flow, next); });
        return;
    }

    // What follows once the file has settled: the failures are told, then the proxy, when due.
    auto finish = [failures = std::move(failures), probed = probe.ok(), decodable, due,
                   codec = probe ? probe.value().video_codec : std::nullopt](const JobFlow& flow, FileWork work) {
        const JobEnv& env = flow.env();
        // Told this late so that a file still being copied does not raise notices about content
        // that was incomplete.
        for (const StepFailure& f : failures) {
            say(f.line);
            if (env.host) core::emit_notify(*env.host, "Import", "error", f.notice);
        }
        // An earlier look may have read the file and marked the clip. As no proxy follows now,
        // that mark has to go, or the clip would show as proxying with no job behind it.
        if (!probed) {
            if (work.marked) write_back(env, work.clip_id, [](model::MediaItem& m) { m.proxying = false; });
            return;
        }
        if (!decodable) say("'" + codec.value_or("video") + "' not directly decodable on this build/GPU -> proxy");
        if (!due) return;
        // The encode has its own count of retries. Starting at 0 also makes proxy_stage write its
        // starting line.
        work.retries = 0;
        flow.then(Lane::Proxy, [work](const JobFlow& f) { proxy_stage(f, work); });
    };
    if (settling) {
        // Only a look at the file then, unless it changed meanwhile.
        job.then_after(*settling, Lane::Quick, [next, finish = std::move(finish)](const JobFlow& flow) {
            // next.seen was set above, so it holds a value. If the stamps differ, the held
            // failures are dropped untold and the import starts over. As it still carries the old
            // stamp, that import finds the file changing and pauses once more: follows goes from 0
            // to 1 here and to 2 there.
            if (stamp_of(next.path) == *next.seen) return finish(flow, next);
            FileWork changed = next;
            ++changed.follows;
            import_media_job(flow, changed);
        });
        return;
    }
    // Nothing to wait for: the file had settled already or belongs to a link's clip, so the end
    // runs at once in the present lane.
    finish(job, std::move(next));
}

void spawn_import_job(const JobEnv& env, FileWork work) {
    // Copied out before work is moved into the stage. Imports are registered under the same kind
    // as proxy jobs, with the clip's id as label, so the idle test in start_rejoined_work covers
    // both.
    const std::string label = work.clip_id;
    spawn_flow(env, Lane::Quick, JobKind::Proxy, label,
               [work = std::move(work)](const JobFlow& job) { import_media_job(job, work); });
}

// Works in two passes. With check_first it runs in the quick lane, finds out whether a proxy is
// due, marks the clip and queues itself for the proxy lane without the check. Without check_first
// it goes straight to the encode and expects the clip to be marked already.
void run_proxy_job(const JobFlow& job, const std::string& clip_id, const std::string& source,
                   const model::Settings& settings, std::optional<model::MediaKind> check_first, std::size_t retries) {
    const JobEnv& env = job.env();
    StopHandle& stop = job.stop();
    // The check is handed on, so that a retry resumes at the pass that failed: a failed probe is
    // probed again, a failed encode is just encoded again.
    auto again = [&](const platform::Error& error, Lane lane, std::optional<model::MediaKind> check) {
        return try_again_later(
            job, lane, error, retries, [&](const std::string& why) { say("proxy of " + source + ": " + why); },
            [clip_id, source, settings, check](const JobFlow& next, std::size_t n) {
                run_proxy_job(next, clip_id, source, settings, check, n);
            });
    };
    if (check_first) {
        // The clip's record does not say whether the file decodes directly: look before marking,
        // in the quick lane, and only then wait for a proxy slot.
        auto probe = probe_media(source, stop.token());
        if (stop.stop_requested()) return;
        if (!probe) {
            // This pass has not marked the clip yet, so a final failure leaves no mark to take
            // back.
            if (!again(probe.error(), Lane::Quick, check_first)) notify_if_out_of_time(env, "Proxy", probe.error());
            return;
        }
        bool decodable = decodable_for_job(env, source, stop);
        // The stop is asked first because a stopped decode test answers false, which would
        // otherwise look like a file that needs a proxy.
        if (stop.stop_requested() || !proxy_due(probe.value(), decodable, *check_first, settings)) return;
        // Set before the encode is queued. If the program ends during the wait, the clip has the
        // mark and no proxy, which is what the next start looks for.
        write_back(env, clip_id, [](model::MediaItem& m) { m.proxying = true; });
        job.then(Lane::Proxy, [clip_id, source, settings](const JobFlow& next) {
            run_proxy_job(next, clip_id, source, settings);
        });
        return;
    }
    ProxyRequest req = proxy_request(clip_id, source, settings);
    req.folder = folder_for_job(settings.proxy_media_path, MediaFolder::Proxies, env.host);
    auto proxy = proxy_for_job(req, stop, ClipGate::Entry::Wait);
    if (!proxy) return;
    // The mark stays on during the pause, so an end of the program then still leaves the proxy to
    // be resumed.
    if (!*proxy && again(proxy->error(), Lane::Proxy, std::nullopt)) return;
    if (!*proxy && env.host)
        core::emit_notify(*env.host, "Proxy", "error", "Proxy generation failed: " + proxy->error().full());
    write_back(env, clip_id, [&](model::MediaItem& m) {
        if (*proxy) take_proxy(m, proxy->value());
        m.proxying = false;
    });
}

// The encode runs in the proxy lane; a second stage in the quick lane makes the peaks and writes
// the record. That stage also runs after a failed encode, because it is the one that reports the
// failure and takes the mark back.
void run_proxy_regeneration(const JobFlow& job, const std::string& clip_id, const std::string& source,
                            const std::optional<std::string>& old_proxy, const model::Settings& settings,
                            std::size_t retries) {
    // A new request makes the proxy anew: whatever proxy work of the clip still runs stops first
    // (a try again waits its turn, so that it never stops a newer request's run).
    // The new proxy replaces the old one only when complete: a failed run keeps the working proxy.
    const std::string folder = folder_for_job(settings.proxy_media_path, MediaFolder::Proxies, job.env().host);
    ProxyRequest req = proxy_request(clip_id, source, settings);
    req.folder = folder;
    req.replace = true;
    auto proxy =
        proxy_for_job(req, job.stop(), retries == 0 ? ClipGate::Entry::Restart : ClipGate::Entry::Wait);
    if (!proxy) return;
    if (!*proxy && try_again_later(
                       job, Lane::Proxy, proxy->error(), retries,
                       [&](const std::string& why) { say("proxy regeneration of " + source + ": " + why); },
                       [clip_id, source, old_proxy, settings](const JobFlow& next, std::size_t n) {
                           run_proxy_regeneration(next, clip_id, source, old_proxy, settings, n);
                       }))
        return;
    // When both paths are the same, the new proxy already stands in the old one's place and
    // removing it would delete the new file.
    if (*proxy && old_proxy && *old_proxy != proxy->value().path) {
        std::error_code ec;
        // remove returns false with no error code when the file was not there, so that case needs
        // a text of its own.
        if (!fs::remove(*old_proxy, ec))
            say("could not remove old proxy " + *old_proxy + ": " + (ec ? ec.message() : "No such file or directory"));
    }
    // The peaks are a quick step: the proxy slot goes to the next encode meanwhile.
    auto made = std::make_shared<platform::Result<MadeProxy>>(std::move(*proxy));
    job.then(Lane::Quick, [clip_id, source, folder, made](const JobFlow& next) {
        const JobEnv& env = next.env();
        auto peaks = extract_waveform(source, next.stop().token());
        if (next.stopped()) return;
        write_back(env, clip_id, [&](model::MediaItem& m) {
            if (*made) {
                say("proxy regenerated: " + made->value().path);
                take_proxy(m, made->value());
            } else {
                say("proxy regeneration FAILED for " + source + ": " + made->error().full());
                if (env.host)
                    core::emit_notify(*env.host, "Proxy", "error",
                                       "Proxy generation failed for " + m.name + ": " + made->error().full());
            }
            // Peaks that could not be made are passed over, and the clip keeps those it had.
            if (peaks) {
                (void)model::write_peaks_file(folder, clip_id, peaks.value());
                m.waveform_peaks = peaks.value();
            }
            m.proxying = false;
        });
    });
}

// Makes the thumbnail, and the peaks too for an audio clip that has none. The record is written
// once at the end, so a retry caused by the peaks starts from the top and makes the thumbnail
// again.
void run_thumbnail_regeneration(const JobFlow& job, const std::string& clip_id, const std::string& source,
                                std::optional<double> duration, const model::Settings& settings,
                                std::size_t retries) {
    const auto again = [&](const platform::Error& error) {
        return try_again_later(
            job, Lane::Quick, error, retries, [&](const std::string& why) { say("thumbnail regen: " + why); },
            [clip_id, source, duration, settings](const JobFlow& next, std::size_t n) {
                run_thumbnail_regeneration(next, clip_id, source, duration, settings, n);
            });
    };
    const JobEnv& env = job.env();
    StopHandle& stop = job.stop();
    auto token = stop.token();
    bool audio = false;
    {
        std::shared_lock lock(env.library->mutex);
        if (const model::MediaItem* m = model::find_media(env.library->state, clip_id))
            audio = m->kind == model::MediaKind::LocalAudio;
    }
    const std::string folder = folder_for_job(settings.thumbnail_cache_path, MediaFolder::Thumbnails, env.host);
    auto thumb = generate_thumbnail(source, folder, clip_id, duration, audio, token);
    if (stop.stop_requested()) return;
    if (!thumb && again(thumb.error())) return;
    if (!thumb) notify_if_out_of_time(env, "Thumbnail", thumb.error());
    // Read afresh and not together with the kind above: the lock was free while the thumbnail was
    // made, and other work may have filled in the peaks meanwhile.
    bool want_peaks = false;
    {
        std::shared_lock lock(env.library->mutex);
        if (const model::MediaItem* m = model::find_media(env.library->state, clip_id))
            want_peaks = !m->waveform_peaks && m->kind == model::MediaKind::LocalAudio;
    }
    std::optional<std::vector<float>> peaks;
    if (want_peaks) {
        auto w = extract_waveform(source, token);
        if (stop.stop_requested()) return;
        // Final failures of the peaks are not reported; the thumbnail is still written.
        if (!w && again(w.error())) return;
        if (w) peaks = std::move(w.value());
    }
    const std::string peaks_folder =
        peaks ? folder_for_job(settings.proxy_media_path, MediaFolder::Proxies, env.host) : std::string();
    write_back(env, clip_id, [&](model::MediaItem& m) {
        if (thumb) {
            m.thumbnail_path = thumb.value();
            // A new picture can have the same path as the old one, so the version is what shows
            // that it changed.
            ++m.thumbnail_version;
        } else {
            say("thumbnail regen failed: " + thumb.error().full());
        }
        // Independent of the thumbnail: peaks are kept even when the picture failed.
        if (peaks) {
            (void)model::write_peaks_file(peaks_folder, clip_id, *peaks);
            m.waveform_peaks = peaks;
        }
    });
}

// Takes the picture at a chosen second. The outcomes are gathered into one text, where empty means
// success, so that retry, log line and notice share a single path below.
void run_thumbnail_at(const JobFlow& job, const std::string& clip_id, const std::string& source, double secs,
                      const model::Settings& settings, std::size_t retries) {
    const JobEnv& env = job.env();
    std::string error;
    std::error_code ec;
    const std::string folder = folder_for_job(settings.thumbnail_cache_path, MediaFolder::Thumbnails, env.host);
    // With the error code the call does not throw, and a folder that already exists is no error.
    fs::create_directories(folder, ec);
    std::string out = thumbnail_path(folder, clip_id);
    if (ec) {
        error = "create thumbnail dir: " + ec.message();
    } else {
        PictureRun grab = grab_picture(secs, source, out, job.stop().token());
        const core::ToolRun& run = grab.run;
        // Asked before the other outcomes, as a stopped run would otherwise be reported or retried
        // as a failure.
        if (run.outcome == core::ToolRun::Outcome::Aborted || job.stopped()) return;
        // The order matters: the exit code means something only once the run has exited, and the
        // check for a written picture only after exit code 0. That last case is a clean run with
        // nothing to show, such as a time past the end. The wording matters too, since may_pass
        // reads it.
        if (run.outcome == core::ToolRun::Outcome::TimedOut)
            error = "thumbnail at " + fixed1(secs) + "s failed for " + source + ": " + core::time_limit_text(run);
        else if (!run.exited())
            error = "ffmpeg thumbnail at " + fixed1(secs) + "s: " + run.error;
        else if (run.exit_code != 0)
            error = "thumbnail at " + fixed1(secs) + "s failed for " + source + ": " + last_meaningful_line(run.err);
        else if (!grab.written)
            error = "thumbnail at " + fixed1(secs) + "s failed for " + source + ": no picture at that time";
    }
    if (!error.empty()) {
        // Wrapped as an error because the retry and the notice both judge by its text.
        const platform::Error failed{error, {}};
        if (try_again_later(job, Lane::Quick, failed, retries,
                            [](const std::string& why) { say("generate_thumbnail_at: " + why); },
                            [clip_id, source, secs, settings](const JobFlow& next, std::size_t n) {
                                run_thumbnail_at(next, clip_id, source, secs, settings, n);
                            }))
            return;
        say("generate_thumbnail_at failed: " + error);
        // The operator is told of a time limit; other failures end with the line on standard
        // error.
        notify_if_out_of_time(env, "Thumbnail", failed);
        return;
    }
    write_back(env, clip_id, [&](model::MediaItem& m) {
        m.thumbnail_path = out;
        ++m.thumbnail_version;
    });
}

// Queues the encode without asking whether one is due, so it is for clips already known to need a
// proxy. Setting the proxying mark beforehand is up to the caller.
void spawn_proxy_job(const JobEnv& env, const std::string& clip_id, const std::string& source,
                     model::Settings settings) {
    spawn_flow(env, Lane::Proxy, JobKind::Proxy, clip_id,
               [clip_id, source, settings = std::move(settings)](const JobFlow& job) {
                   run_proxy_job(job, clip_id, source, settings);
               });
}

// Brings a stale clip back and says which work it still lacks, without starting it, so it can be
// called with the library locked. The cases are asked in order of progress: no file yet, file
// without metadata, file without proxy. A clip that is not stale is left unchanged.
RejoinedWork rejoin_scene(model::MediaItem& m) {
    RejoinedWork work;
    if (!m.stale) return work;
    m.stale = false;
    work.media_kind = m.kind;
    if (!m.local_path && m.download_progress) {
        // Set to zero and not cleared: having a value is what marks the clip as downloading.
        m.download_progress = 0.0f;
        work.kind = RejoinedWork::Kind::Download;
        work.source = m.source;
    } else if (m.local_path && needs_metadata(m)) {
        // Its import did not finish: the import decides about the proxy too.
        work.kind = RejoinedWork::Kind::Import;
        work.source = *m.local_path;
    } else if (m.local_path && !m.proxy_path) {
        // A candidate only: start_rejoined_work passes the kind on as check_first, and the probe
        // then decides whether a proxy is due.
        work.kind = RejoinedWork::Kind::Proxy;
        work.source = *m.local_path;
    }
    return work;
}

// Also covers a clip that is not stale but has no metadata, for example after a failed probe:
// dropping it again is a way to have it read once more. A clip with download progress is left out,
// as its download is still on record.
RejoinedWork drop_again(model::MediaItem& m) {
    RejoinedWork work = rejoin_scene(m);
    if (work.kind == RejoinedWork::Kind::None && m.local_path && !m.download_progress && needs_metadata(m)) {
        work.kind = RejoinedWork::Kind::Import;
        work.media_kind = m.kind;
        work.source = *m.local_path;
    }
    return work;
}

// Does the part that rejoin_scene and drop_again leave open. It queues jobs, and add_local_media
// calls it after letting go of the library's lock.
void start_rejoined_work(const JobEnv& env, const std::string& clip_id, const RejoinedWork& work,
                         model::Settings settings) {
    switch (work.kind) {
        case RejoinedWork::Kind::None: return;
        case RejoinedWork::Kind::Download:
            spawn_download_job(env, clip_id, work.source, work.media_kind, std::move(settings));
            return;
        case RejoinedWork::Kind::Proxy:
            // Starts in the quick lane because the job has to probe the file before it may ask for
            // an encode.
            spawn_flow(env, Lane::Quick, JobKind::Proxy, clip_id,
                       [clip_id, work, settings = std::move(settings)](const JobFlow& job) {
                           run_proxy_job(job, clip_id, work.source, settings, work.media_kind);
                       });
            return;
        case RejoinedWork::Kind::Import: {
            // One look at a time: a drop while the clip's import still runs adds nothing.
            FileWork file{.clip_id = clip_id, .path = work.source, .settings = std::move(settings), .kind = work.media_kind};
            spawn_flow_if_idle(env, Lane::Quick, JobKind::Proxy, clip_id,
                               [file = std::move(file)](const JobFlow& job) { import_media_job(job, file); });
            return;
        }
    }
}

// A path already in the library gives no second clip: the existing one joins the active scene and
// picks up unfinished work. Paths are compared as text, so two spellings of one file are two
// clips. The returned item is a copy from before the import has filled it in.
platform::Result<model::MediaItem> add_local_media(core::AppState& app, const JobEnv& env, const std::string& path) {
    std::optional<std::string> existing;
    {
        std::shared_lock lock(app.library->mutex);
        for (const auto& m : app.library->state.media)
            if (m.source == path) {
                existing = m.id;
                break;
            }
    }
    if (existing) {
        RejoinedWork work;
        model::MediaItem copy;
        bool found = false;
        {
            std::lock_guard lock(app.library->mutex);
            model::State& st = app.library->state;
            if (model::Scene* scene = model::find_active_scene(st)) {
                auto& ids = scene->media_ids;
                if (std::find(ids.begin(), ids.end(), *existing) == ids.end()) ids.push_back(*existing);
            }
            // Looked up by id again, since the lock was let go after the search and the clip may
            // have been removed in between.
            model::MediaItem* m = model::find_media(st, *existing);
            if (m) {
                work = drop_again(*m);
                // Copied while the lock is held, because the pointer must not be used once it is
                // released.
                copy = *m;
            }
            found = m != nullptr;
        }
        if (platform::Status saved = core::save_library(*app.library); !saved) return saved.error();
        if (!found) return platform::Error{"media not found", {}};
        start_rejoined_work(env, copy.id, work, copy_settings(app));
        return copy;
    }

    // Only a regular file is a clip: a pipe, a device or a folder would hold its probe for ever
    // (or feed it without end). A path that does not exist yet is a clip that is not available.
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    // errno is read directly after stat, before another call can change it. A loop of symbolic
    // links is refused, while any other failure gives a clip marked as not available.
    if (!found && errno == ELOOP) return platform::Error{"not a regular file: " + path, {std::strerror(ELOOP)}};
    if (found && !S_ISREG(st.st_mode)) return platform::Error{"not a regular file: " + path, {}};
    model::MediaItem item = model::new_media_item(media_name_for_path(path), media_kind_for_path(path), path);
    item.local_path = path;
    item.available = found;
    {
        std::lock_guard lock(app.library->mutex);
        model::State& s = app.library->state;
        s.media.push_back(item);
        if (model::Scene* scene = model::find_active_scene(s)) scene->media_ids.push_back(item.id);
    }
    if (platform::Status saved = core::save_library(*app.library); !saved) return saved.error();
    // The file as it was when dropped: one that changes from here on is still being written.
    spawn_import_job(env, FileWork{.clip_id = item.id,
                                   .path = path,
                                   .settings = copy_settings(app),
                                   .kind = item.kind,
                                   .seen = stamp_of(path)});
    return item;
}

// Success means that the job was queued; how the thumbnail turned out shows later in the clip's
// record.
platform::Status regenerate_thumbnail(core::AppState& app, const JobEnv& env, const std::string& id) {
    std::string source;
    std::optional<double> duration;
    {
        std::shared_lock lock(app.library->mutex);
        const model::MediaItem* m = model::find_media(app.library->state, id);
        if (!m) return platform::Error{"media not found", {}};
        // Audio prefers the original file, other kinds prefer the proxy, and each falls back on
        // the other. A video with both uses the proxy; an audio clip with no local file uses its
        // proxy.
        const auto& first = m->kind == model::MediaKind::LocalAudio ? m->local_path : m->proxy_path;
        const auto& second = m->kind == model::MediaKind::LocalAudio ? m->proxy_path : m->local_path;
        if (!first && !second) return platform::Error{"no local file", {}};
        source = first ? *first : *second;
        duration = m->duration_secs;
    }
    // The job works with the settings as they are at the request; later changes do not reach it,
    // nor its retries.
    model::Settings settings = copy_settings(app);
    spawn_flow(env, Lane::Quick, JobKind::Thumb, id, [id, source, duration, settings](const JobFlow& job) {
        run_thumbnail_regeneration(job, id, source, duration, settings);
    });
    return {};
}

// The time is not checked against the duration here: a second without a picture comes out as a
// failure of the job, not as an error of this call. A proxy is preferred as source, whatever the
// clip's kind.
platform::Status generate_thumbnail_at(core::AppState& app, const JobEnv& env, const std::string& id, double secs) {
    std::string source;
    {
        std::shared_lock lock(app.library->mutex);
        const model::MediaItem* m = model::find_media(app.library->state, id);
        if (!m) return platform::Error{"media not found", {}};
        if (!m->proxy_path && !m->local_path) return platform::Error{"no local file", {}};
        source = m->proxy_path ? *m->proxy_path : *m->local_path;
    }
    model::Settings settings = copy_settings(app);
    spawn_flow(env, Lane::Quick, JobKind::Thumb, id, [id, source, secs, settings](const JobFlow& job) {
        run_thumbnail_at(job, id, source, secs, settings);
    });
    return {};
}

// The source is the original file even when a proxy exists, so quality is not lost from one proxy
// to the next. The old path is noted now so that the job can remove that file after a successful
// run.
platform::Status regenerate_proxy(core::AppState& app, const JobEnv& env, const std::string& id) {
    std::string source;
    std::optional<std::string> old_proxy;
    {
        std::shared_lock lock(app.library->mutex);
        const model::MediaItem* m = model::find_media(app.library->state, id);
        if (!m) return platform::Error{"media not found", {}};
        if (!m->local_path) return platform::Error{"no local file", {}};
        source = *m->local_path;
        old_proxy = m->proxy_path;
    }
    // Marked before the job is queued, so that the clip shows as being worked on while it waits
    // for the proxy lane.
    write_back(env, id, [](model::MediaItem& m) { m.proxying = true; });
    model::Settings settings = copy_settings(app);
    spawn_flow(env, Lane::Proxy, JobKind::Proxy, id, [id, source, old_proxy, settings](const JobFlow& job) {
        run_proxy_regeneration(job, id, source, old_proxy, settings);
    });
    return {};
}

std::vector<std::string> get_available_encoders(const core::AppState& app) { return app.proxy_encoders; }

// Reads the marks left by the previous run, clears them, and sets them anew for the work that will
// resume. It clears every clip's marks, so it has to run before new jobs set theirs.
InterruptedJobs collect_interrupted_jobs(model::State& state) {
    InterruptedJobs jobs;
    for (const auto& m : state.media)
        if (m.download_progress && !m.local_path && !m.stale) jobs.downloads.push_back({m.id, m.source, m.kind});
    for (const auto& m : state.media) {
        // A mark on a clip that has a proxy is a leftover and resumes nothing; stale clips wait
        // until they rejoin a scene.
        if (!m.proxying || m.proxy_path || m.stale || !m.local_path) continue;
        // A path that is gone, or is no longer a regular file (a pipe would hold the encode's
        // slot until its limit at every start), has nothing to make a proxy of.
        struct stat st {};
        if (::stat(m.local_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        jobs.proxies.push_back({m.id, *m.local_path});
    }
    // Keeps a clip whose proxy is resumed from getting an import as well, so it is not worked on
    // by two jobs at once.
    const auto resumed = [&](const model::MediaItem& m) {
        return std::any_of(jobs.proxies.begin(), jobs.proxies.end(), [&](const ResumeProxy& p) { return p.id == m.id; });
    };
    for (const auto& m : state.media)
        if (m.local_path && !m.stale && needs_metadata(m) && !resumed(m))
            jobs.imports.push_back({m.id, *m.local_path, m.kind});
    if (!jobs.downloads.empty() || !jobs.proxies.empty())
        platform::log::info("[startup] resuming " + std::to_string(jobs.downloads.size()) + " download(s), " +
                  std::to_string(jobs.proxies.size()) + " proxy job(s)");
    if (!jobs.imports.empty())
        platform::log::info("[startup] probing " + std::to_string(jobs.imports.size())
                            + " clip(s) again that have no metadata");
    // Cleared for all clips first, so that a mark without a job does not survive. A clip marked as
    // proxying whose file is gone, for example, ends up unmarked here.
    for (auto& m : state.media) {
        m.proxying = false;
        m.download_progress.reset();
    }
    // The download begins anew, so its progress restarts at zero instead of the value it had
    // reached.
    for (const auto& d : jobs.downloads)
        if (model::MediaItem* m = model::find_media(state, d.id)) m->download_progress = 0.0f;
    for (const auto& p : jobs.proxies)
        if (model::MediaItem* m = model::find_media(state, p.id)) m->proxying = true;
    return jobs;
}

// Queues the work that collect_interrupted_jobs listed. The marks are already set by then, which
// is why the proxies can go to the encode without another probe.
void resume_interrupted_jobs(const JobEnv& env, const InterruptedJobs& jobs, const model::Settings& settings,
                             const DownloadStarter& start_download) {
    for (const auto& d : jobs.downloads) {
        clear_stale_job_lock(d.id, JobLockKind::Download);
        if (start_download) start_download(d, settings);
    }
    for (const auto& p : jobs.proxies) {
        // Done before the job is queued, so that it does not meet a lock left over from the
        // previous run.
        clear_stale_job_lock(p.id, JobLockKind::Proxy);
        spawn_proxy_job(env, p.id, p.local_path, settings);
    }
    for (const auto& i : jobs.imports) {
        // A file that has gone away since is no news at every start.
        spawn_import_job(env, FileWork{.clip_id = i.id,
                                       .path = i.local_path,
                                       .settings = settings,
                                       .kind = i.kind,
                                       .quiet_if_missing = true});
    }
}

}  // namespace ruze::ingest
