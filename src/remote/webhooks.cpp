/*
 * Finds the clip and scene of an event, fills the endpoints' templates and posts the results as
 * JSON through libcurl. fire_webhooks holds the library's lock while dispatch_webhooks copies what
 * the posts need and queues one job for each endpoint whose filter fits. The jobs run later on the
 * post queue's workers, without that lock; webhook_send fills in URL and body there and logs
 * failures. http_post_json also serves the titler, and its requests use one common share handle.
 * The remote API's current clip is kept here too, behind its own mutex.
 */
#include "remote/webhooks.h"

#include "core/detached_threads.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "model/json.h"
#include "platform/log.h"
#include "remote/post_queue.h"

namespace ruze::remote {

namespace {
struct CurrentClip {
    std::mutex mutex;
    std::optional<std::string> id;
};
// Built on first use, which C++ makes thread-safe, so a caller cannot reach it before it exists.
CurrentClip& current() {
    static CurrentClip c;
    return c;
}

void webhook_warn(std::string_view message) {
    platform::log::warn("dorv_ruze::webhook: " + std::string(message));
}

// fill pairs this list with values_of by index, so both must keep the same order and length.
constexpr std::array<std::string_view, 7> kPlaceholders = {
    "{{CLIP_NAME}}", "{{CLIP_UUID}}", "{{SCENE_HUMAN_NAME}}", "{{SCENE_UUID}}",
    "{{DORV_IP}}",   "{{EVENT_TYPE}}", "{{CLIP_TYPE}}"};

// The one placeholder whose value comes from this machine, not from clip or scene data.
constexpr std::string_view kMachinePlaceholder = "{{DORV_IP}}";

// Returns pointers into the context, which must therefore outlive the array.
std::array<const std::string*, 7> values_of(const WebhookContext& c) {
    return {&c.clip_name, &c.clip_id, &c.scene_name, &c.scene_id, &c.local_ip, &c.event, &c.clip_type};
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
    // The search goes on behind the inserted text, so a value that contains its own placeholder is
    // not expanded again and the loop ends.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Each placeholder in order; a later one also replaces what an earlier value brought in.
template <typename Encode>
std::string fill(std::string text, const WebhookContext& ctx, Encode encode) {
    const auto values = values_of(ctx);
    for (std::size_t i = 0; i < kPlaceholders.size(); ++i)
        if (text.find(kPlaceholders[i]) != std::string::npos) replace_all(text, kPlaceholders[i], encode(*values[i]));
    return text;
}

// Percent-encoding turns the braces of a value into %7B and %7D, so in a URL an inserted value
// cannot form a new placeholder.
std::string fill_url_text(std::string tmpl, const WebhookContext& ctx) {
    return fill(std::move(tmpl), ctx, [](const std::string& v) { return percent_encode(v); });
}

// An empty text counts as blank. The first byte that starts neither an ASCII space nor one of the
// listed sequences ends the scan with false.
bool blank(std::string_view s) {
    // ASCII white space plus the Unicode spaces that UTF-8 spells in two or three bytes.
    static const std::array<std::string_view, 19> wide = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            continue;
        }
        bool matched = false;
        for (auto w : wide)
            if (s.substr(i, w.size()) == w) {
                i += w.size();
                matched = true;
                break;
            }
        if (!matched) return false;
    }
    return true;
}

// Every kind except LocalAudio counts as audio-video, a newly added kind included. filter_matches
// compares against these exact strings.
const char* clip_type_of(model::MediaKind kind) {
    return kind == model::MediaKind::LocalAudio ? "audio-only" : "audio-video";
}

bool filter_matches(model::EndpointFilter filter, std::string_view clip_type) {
    switch (filter) {
        case model::EndpointFilter::Both: return true;
        case model::EndpointFilter::VideoOnly: return clip_type == "audio-video";
        case model::EndpointFilter::AudioOnly: return clip_type == "audio-only";
    }
    // Reached only by a value outside the three enumerators; such an endpoint gets no posts.
    return false;
}

// libcurl takes any count other than the full size as a write error and fails the transfer.
// Without a write callback it would print the response to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Non-zero aborts the transfer: the post queue is shutting down.
int abort_when_cancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return PostQueue::post_cancelled() ? 1 : 0;
}

// The one client: a share handle so that every request reuses the connections and name lookups
// of the others.
class SharedClient {
public:
    SharedClient() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        // Requests still work without a share handle: http_post_json then leaves the option unset.
        if (!share_) return;
        // libcurl does not lock shared data itself, so it needs these callbacks once several
        // workers post at the same time. They get this object's address, so it must stay where it
        // is.
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedClient::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedClient::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    CURLSH* share() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        // One mutex for each kind of data, so work on the name lookups does not hold up work on
        // the connections. The access mode is ignored: readers lock exclusively too.
        static_cast<SharedClient*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedClient*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].unlock();
    }
    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    std::array<std::mutex, kLocks> mutexes_;
    CURLSH* share_ = nullptr;
};

SharedClient& shared_client() {
    // Left undeleted, because workers of the static post queue can still be posting while static
    // objects are destroyed at exit.
    static SharedClient* client = new SharedClient;  // lives until the process ends
    return *client;
}
}  // namespace

void set_current_clip(const std::string& clip_id) {
    std::lock_guard lock(current().mutex);
    current().id = clip_id;
}

// Returns a copy, since the lock ends with the call and another thread may then change the id.
std::optional<std::string> current_clip() {
    std::lock_guard lock(current().mutex);
    return current().id;
}

void clear_current_clip() {
    std::lock_guard lock(current().mutex);
    current().id.reset();
}

std::string percent_encode(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Unsigned, because a negative char would be invalid for isalnum and as an index into hex. The
    // two UTF-8 bytes C3 A9 of an accented e become %C3%A9.
    for (unsigned char c : value) {
        // The test against 0x80 keeps out high bytes that isalnum accepts in some locales.
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string json_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    model::json::append_escaped(out, value);
    return out;
}

std::string fill_body(std::string tmpl, const WebhookContext& ctx) {
    return fill(std::move(tmpl), ctx, [](const std::string& v) { return json_escape(v); });
}

std::optional<std::string> fill_url(const std::string& tmpl, const WebhookContext& ctx) {
    // The scheme and host run up to the first "/", "?" or "#" after "://" (or from the start
    // when there is no "://").
    const std::size_t sep = tmpl.find("://");
    // With http as the scheme, sep is 4 and the host starts at 7.
    const std::size_t authority_from = sep == std::string::npos ? 0 : sep + 3;
    std::size_t authority_end = tmpl.find_first_of("/?#", authority_from);
    if (authority_end == std::string::npos) authority_end = tmpl.size();
    // No placeholder holds "/", "?" or "#", so none can straddle the end of the host part. Only
    // a value of this machine may stand there (the Endpoints editor offers its address).
    for (auto p : kPlaceholders) {
        if (p == kMachinePlaceholder) continue;
        // The first occurrence decides: if it lies behind the host part, so do all later ones.
        const std::size_t at = tmpl.find(p);
        if (at != std::string::npos && at < authority_end) return std::nullopt;
    }
    return fill_url_text(tmpl, ctx);
}

std::string status_text(long status) {
    static const std::pair<long, const char*> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {204, "No Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    // A listed code gets its phrase, as in "404 Not Found"; one that is not listed, such as 418,
    // comes back as the bare number.
    for (const auto& [code, phrase] : phrases)
        if (code == status) return std::to_string(status) + " " + phrase;
    return std::to_string(status);
}

PostOutcome http_post_json(const std::string& url, const std::string& body, long connect_timeout_ms,
                           long total_timeout_ms) {
    PostOutcome out;
    // Each call has its own handle, as an easy handle must not be used by two threads at once.
    CURL* curl = curl_easy_init();
    if (!curl) {
        out.error = "cannot create an HTTP request";
        return out;
    }
    // Zeroed, so that an empty buffer after a failure means libcurl gave no details. It has to
    // outlive the transfer, which writes into it.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept:");  // libcurl's own default, not ours
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue wait on larger bodies
    if (CURLSH* share = shared_client().share()) curl_easy_setopt(curl, CURLOPT_SHARE, share);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // A URL with any other scheme makes the request fail instead of being opened.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as its own 3xx status, which webhook_send logs as a failure.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not work in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so body must stay unchanged until the transfer ends. The
    // explicit size below spares it from looking for a terminating NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &abort_when_cancelled);
    // The progress callback is called only when this is 0; without it a shutdown could not abort a
    // post in flight.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // A timeout of zero or less leaves libcurl's default, which for the total time is no limit.
    if (connect_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    if (total_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_timeout_ms);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        // error is filled on every transport failure and stays empty otherwise, so callers test it
        // before they look at status. An HTTP error such as 500 still counts as a completed
        // transfer here.
        out.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    }
    // libcurl does not copy the header list, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return out;
}

const std::string& local_ip_string() {
    // Worked out on the first call and then kept for the whole process, an empty text after a
    // failure included.
    static const std::string ip = [] {
        std::string text;
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return text;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(80);
        ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);  // connecting a UDP socket sends nothing
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char buf[INET_ADDRSTRLEN] = {0};
        // Connecting makes the system choose a route, and getsockname then reads the local address
        // it would send from. If any step fails, the text stays empty.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
            text = buf;
        ::close(fd);
        return text;
    }();
    return ip;
}

void webhook_send(const std::string& name, const std::string& url_template, const std::string& body_template,
                  const std::shared_ptr<const WebhookContext>& ctx) {
    // A blank URL is skipped without a warning. The filled text is tested rather than the
    // template, so a URL made up only of {{SCENE_UUID}} is skipped as well when the clip is in no
    // scene.
    if (blank(fill_url_text(url_template, *ctx))) return;
    const std::optional<std::string> url = fill_url(url_template, *ctx);
    if (!url) {
        webhook_warn("webhook '" + (name.empty() ? url_template : name) +
             "': skipped: a clip or scene placeholder in the URL's scheme or host is not filled in");
        return;
    }
    const std::string body = fill_body(body_template, *ctx);
    // Both choices are named strings that live to the end of the function, so the reference stays
    // valid.
    const std::string& label = name.empty() ? *url : name;
    // At most 3 s to connect and 5 s in all, so a silent receiver gives its worker back.
    const PostOutcome out = http_post_json(*url, body, 3000, 5000);
    if (!out.error.empty())
        webhook_warn("webhook '" + label + "': POST failed: " + out.error);
    else if (out.status < 200 || out.status > 299)
        webhook_warn("webhook '" + label + "': " + status_text(out.status) + " from " + *url);
}

// Reads state without locking it, so the caller must hold the library's lock. Without endpoints,
// or when the clip is not found, nothing is queued.
void dispatch_webhooks(const model::State& state, const std::string& clip_id, const std::string& event) {
    if (state.endpoints.empty()) return;
    const model::MediaItem* item = model::find_media(state, clip_id);
    if (!item) return;
    auto ctx = std::make_shared<WebhookContext>();
    // The first scene in the list that holds the clip supplies the scene values; for a clip in no
    // scene they stay empty.
    for (const auto& scene : state.scenes) {
        bool holds = false;
        for (const auto& id : scene.media_ids)
            if (id == clip_id) {
                holds = true;
                break;
            }
        if (holds) {
            ctx->scene_name = scene.name;
            ctx->scene_id = scene.id;
            break;
        }
    }
    ctx->event = event;
    ctx->clip_name = item->name;
    ctx->clip_id = item->id;
    ctx->local_ip = local_ip_string();
    ctx->clip_type = clip_type_of(item->kind);
    // Constant from here on, because several workers may read the one context at the same time
    // without a lock.
    std::shared_ptr<const WebhookContext> shared = std::move(ctx);
    for (const auto& ep : state.endpoints) {
        if (!filter_matches(ep.filter, shared->clip_type)) continue;
        // Name, URL and body are copied into the job, because the endpoint may change or go once
        // the library's lock is released. The drop warning is made now as well, since a dropped
        // job never runs.
        integration_posts().post(
            {[name = ep.name, url = ep.url, body = ep.body, shared] { webhook_send(name, url, body, shared); },
             "dorv_ruze::webhook: webhook '" + (ep.name.empty() ? ep.url : ep.name) +
                 "': dropped: too many posts waiting"});
    }
}

void fire_webhooks(const std::shared_ptr<core::Library>& library, const std::string& clip_id,
                   const std::string& event) {
    if (!library) return;
    // A shared lock is enough, since the state is only read. Posts are queued and not sent here,
    // so the lock is not held while a receiver answers.
    std::shared_lock lock(library->mutex);
    dispatch_webhooks(library->state, clip_id, event);
}

}  // namespace ruze::remote
