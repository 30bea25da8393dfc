// Webhooks: every clip event POSTs the operator's endpoint templates, filled in from the clip, to
// each endpoint whose filter matches. The API's current clip lives here too: the clip the last
// remote start (or "start" webhook) named, which /pause and /stop report to the webhooks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "model/records.h"

namespace ruze::remote {

void set_current_clip(const std::string& clip_id);
std::optional<std::string> current_clip();
void clear_current_clip();

// One firing's values, shared by all of its send tasks.
struct WebhookContext {
    std::string event;
    std::string clip_name;
    std::string clip_id;
    std::string scene_name;
    std::string scene_id;
    std::string local_ip;
    std::string clip_type;  // "audio-only" or "audio-video"
};

// RFC 3986 unreserved bytes kept, every other byte as %XX (upper-case).
std::string percent_encode(std::string_view value);
// The inside of a JSON string, without its quotation marks.
std::string json_escape(std::string_view value);

// The body template filled: each placeholder in its fixed order, its value JSON-escaped.
std::string fill_body(std::string tmpl, const WebhookContext& ctx);
// The URL template filled, values percent-encoded. None when the scheme or host part holds a
// placeholder of clip or scene data: clip names come from downloaded titles, and a title must
// never choose where the POST goes. "{{DORV_IP}}", this machine's address, may stand there.
std::optional<std::string> fill_url(const std::string& tmpl, const WebhookContext& ctx);

// Looks the clip up under the library's lock and queues one POST per matching endpoint.
void fire_webhooks(const std::shared_ptr<core::Library>& library, const std::string& clip_id,
                   const std::string& event);
// The same with the lock already held; the POSTs run on the integration post queue.
void dispatch_webhooks(const model::State& state, const std::string& clip_id, const std::string& event);

// One endpoint's POST, synchronously: filled, sent, its failure logged. What a queued job runs.
void webhook_send(const std::string& name, const std::string& url_template, const std::string& body_template,
                  const std::shared_ptr<const WebhookContext>& ctx);

// The address the system would send from, found once ("" when it cannot be found).
const std::string& local_ip_string();

// Sends one POST with "Content-Type: application/json" and no redirects followed, on the one
// shared client. Returns the HTTP status, or the client's error text.
struct PostOutcome {
    long status = 0;
    std::string error;  // non-empty when no response arrived
};
PostOutcome http_post_json(const std::string& url, const std::string& body, long connect_timeout_ms,
                           long total_timeout_ms);

// "404 Not Found"
std::string status_text(long status);

}  // namespace ruze::remote
