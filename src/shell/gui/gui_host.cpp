#include "shell/gui/gui_host.h"

#include "core/events.h"
#include "core/exit_flags.h"
#include "platform/drop_target.h"
#include "platform/gui_main_thread.h"
#include "platform/log.h"
#include "platform/random.h"
#include "shell/gui/bridge_script.h"
#include "shell/gui/embedded_files.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <utility>

namespace ruze::shell {

namespace {

using nlohmann::json;

constexpr const char* kScheme = "ruze";
constexpr std::string_view kOrigin = "ruze://app/";
// Where the page fetches an answer too large for a script string (the bridge script knows it).
constexpr std::string_view kLargeAnswerPath = "/page-answer/";
// Answers fetched by nobody (a page that went on without them) that are kept at most.
constexpr std::size_t kMaxLargePageAnswers = 8;
// At an end, how long the window waits for the page to have heard the refusal of its calls.
constexpr guint kFarewellMs = 1000;
constexpr std::string_view kEnding = "the application is ending";

std::string json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string error_answer(std::string_view text) { return "0" + json_text(json(std::string(text))); }

// Compares without an early exit, so that the time taken tells nothing about the key.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The page's files, and the large answers waiting for the page (data: the host's weak
// reference to its replies).
void serve_scheme(WebKitURISchemeRequest* request, gpointer data);

bool is_own_page(const char* uri) {
    return uri && std::string_view(uri).substr(0, kOrigin.size()) == kOrigin;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        if (!is_own_page(webkit_uri_request_get_uri(req))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// One pending page call's WebKit reply, with the page's script context for the answer value.
// Created, answered and released on the main thread only (PageReplies owns it alone).
class PageReply {
public:
    PageReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply_(webkit_script_message_reply_ref(r)), context_(JSC_CONTEXT(g_object_ref(c))) {}
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;
    ~PageReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    void answer(const std::string& text) {
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

}  // namespace

// The pending page calls by number, main thread only. A worker never holds one of them: it holds
// a ReplyTicket, and the answer comes here by value. Left unanswered when the host goes, a call
// is rejected so that the page's promise never hangs.
struct PageReplies {
    PageReplies(std::size_t from, std::size_t kept_bytes) : large_from(from), large_kept_bytes(kept_bytes) {}
    const std::size_t large_from;
    const std::size_t large_kept_bytes;
    std::map<std::uint64_t, std::unique_ptr<PageReply>> pending;
    std::uint64_t next = 1;
    // Answers too large to be made into a script string here: each waits under a random name
    // until the page fetches it once through the page's URI scheme, where WebKit reads it in
    // small pieces between the main loop's other work. The oldest go first past the bounds (a
    // count and a size), and all with a new document.
    std::map<std::string, std::shared_ptr<const std::string>> large;
    std::deque<std::string> large_order;
    std::size_t large_bytes = 0;

    PageReplies(const PageReplies&) = delete;
    PageReplies& operator=(const PageReplies&) = delete;
    ~PageReplies() {
        if (!platform::check_gtk_main_thread("the page's pending replies released")) return;
        for (auto& [id, reply] : pending) reply->answer(error_answer("the window closed before the answer"));
    }
    std::uint64_t add(WebKitScriptMessageReply* reply, JSCContext* context) {
        const std::uint64_t id = next++;
        pending.emplace(id, std::make_unique<PageReply>(reply, context));
        return id;
    }
    // Every call still pending gets the error: the answers that come later find none.
    void refuse_all(std::string_view why) {
        if (!platform::check_gtk_main_thread("the page's pending replies refused")) return;
        for (auto& [id, reply] : std::exchange(pending, {})) reply->answer(error_answer(why));
    }
    void answer(std::uint64_t id, std::string text) {
        if (!platform::check_gtk_main_thread("a page reply")) return;
        auto it = pending.find(id);
        if (it == pending.end()) return;
        // Out of the table first: the answer may run page code that calls again.
        std::unique_ptr<PageReply> reply = std::move(it->second);
        pending.erase(it);
        if (text.size() < large_from) return reply->answer(text);
        std::string name = large_answer_name();
        if (name.empty()) return reply->answer(text);  // no random source: the slow way, but answered
        while (!large_order.empty() &&
               (large_order.size() >= kMaxLargePageAnswers || large_bytes + text.size() > large_kept_bytes)) {
            auto oldest = large.find(large_order.front());
            large_bytes -= oldest->second->size();
            large.erase(oldest);
            large_order.pop_front();
        }
        large_bytes += text.size();
        large.emplace(name, std::make_shared<const std::string>(std::move(text)));
        large_order.push_back(name);
        reply->answer("2" + name);
    }
    // The large answer of that name, given once; null when there is none (fetched already, dropped).
    std::shared_ptr<const std::string> take_large(const std::string& name) {
        auto it = large.find(name);
        if (it == large.end()) return nullptr;
        std::shared_ptr<const std::string> body = std::move(it->second);
        large_bytes -= body->size();
        large.erase(it);
        large_order.erase(std::find(large_order.begin(), large_order.end(), name));
        return body;
    }
    void drop_large() {
        large.clear();
        large_order.clear();
        large_bytes = 0;
    }

private:
    static std::string large_answer_name() {
        unsigned char bytes[16];
        if (!platform::random_bytes(bytes, sizeof bytes).empty()) return {};
        static constexpr char kHex[] = "0123456789abcdef";
        std::string name;
        for (unsigned char b : bytes) {
            name += kHex[b >> 4];
            name += kHex[b & 15];
        }
        return name;
    }
};

namespace {

// The side of one page call that the command holds, on whatever thread: plain data. The first
// answer, or the rejection when it is dropped unanswered, travels to the main loop by value.
class ReplyTicket {
public:
    ReplyTicket(std::weak_ptr<PageReplies> replies, std::uint64_t id) : replies_(std::move(replies)), id_(id) {}
    ReplyTicket(const ReplyTicket&) = delete;
    ReplyTicket& operator=(const ReplyTicket&) = delete;
    ~ReplyTicket() { send(error_answer("the command ended without an answer")); }
    void send(std::string text) {
        if (sent_.exchange(true)) return;
        platform::post_to_gtk_main([replies = replies_, id = id_, text = std::move(text)]() mutable {
            if (auto r = replies.lock()) r->answer(id, std::move(text));
        });
    }

private:
    std::weak_ptr<PageReplies> replies_;
    std::uint64_t id_;
    std::atomic<bool> sent_{false};
};

}  // namespace

namespace {

void finish_scheme_request(WebKitURISchemeRequest* request, int status, std::string_view mime, GBytes* body) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
    const std::string type(mime);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The page's own fetches read the type from the headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    AssetResponse answer{404, "text/plain", "not found"};
    std::shared_ptr<const std::string> large;
    if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
        const char* host = g_uri_get_host(parsed);
        const std::string_view path = g_uri_get_path(parsed);
        if (host && std::string_view(host) == "app") {
            if (path.substr(0, kLargeAnswerPath.size()) == kLargeAnswerPath) {
                auto replies = static_cast<std::weak_ptr<PageReplies>*>(data)->lock();
                if (replies) large = replies->take_large(std::string(path.substr(kLargeAnswerPath.size())));
            } else {
                answer = serve_page_asset(path);
            }
        }
        g_uri_unref(parsed);
    }
    if (large) {
        // The answer's bytes as they are, kept alive by the stream: nothing is copied here.
        auto* held = new std::shared_ptr<const std::string>(std::move(large));
        GBytes* body = g_bytes_new_with_free_func(
            (*held)->data(), (*held)->size(),
            [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, held);
        finish_scheme_request(request, 200, "text/plain; charset=utf-8", body);
        g_bytes_unref(body);
        return;
    }
    GBytes* body = g_bytes_new_static(answer.body.data(), answer.body.size());
    finish_scheme_request(request, answer.status, answer.mime, body);
    g_bytes_unref(body);
}

}  // namespace

// Access for the file-local callbacks.
struct GuiHostAccess {
    static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
        auto* host = static_cast<GuiHost*>(self);
        if (!platform::check_gtk_main_thread("the page bridge's message")) return FALSE;
        if (host->quit_) {
            // Sent while the end waits for the page: refused at once, never run.
            PageReply(reply, jsc_value_get_context(value)).answer(error_answer(kEnding));
            return TRUE;
        }
        std::string text;
        if (jsc_value_is_string(value)) {
            gchar* s = jsc_value_to_string(value);
            text = s;
            g_free(s);
        }
        const std::uint64_t id = host->replies_->add(reply, jsc_value_get_context(value));
        auto ticket = std::make_shared<ReplyTicket>(host->replies_, id);
        host->handle_message(text, [ticket](std::string answer) { ticket->send(std::move(answer)); });
        return TRUE;
    }
    static void load_started(GuiHost* h) { h->load_failed_ = false; }
    static void new_document(GuiHost* h) {
        h->listeners_.clear();
        h->replies_->drop_large();  // nobody is left to fetch them
        h->page_up_ = true;
    }
    static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
        auto* h = static_cast<GuiHost*>(self);
        h->load_failed_ = true;
        platform::log::warn(std::string("[shell] the page's load failed: ") + (error ? error->message : "?"));
        return FALSE;
    }
    static void page_loaded(GuiHost* h) {
        // A failed load ends too: no page is there, and the clicks on the window stay dropped
        // until a load that succeeds (the page's load started again after a death).
        if (std::exchange(h->load_failed_, false)) return;
        if (h->page_reloading_) h->set_page_input(true);
        platform::log::info(std::exchange(h->page_reloading_, false) ? "[shell] the page is loaded again"
                                                            : "[shell] the page is loaded");
    }
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
        return static_cast<GuiHost*>(self)->on_delete() ? TRUE : FALSE;
    }
    static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "it crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it passed its memory limit"
                                                                                 : "it was ended";
        static_cast<GuiHost*>(self)->on_web_process_ended(why);
    }
};

namespace {
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_STARTED) GuiHostAccess::load_started(static_cast<GuiHost*>(self));
    if (event == WEBKIT_LOAD_COMMITTED) GuiHostAccess::new_document(static_cast<GuiHost*>(self));
    if (event == WEBKIT_LOAD_FINISHED) GuiHostAccess::page_loaded(static_cast<GuiHost*>(self));
}
}  // namespace

AssetResponse serve_page_asset(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    for (const EmbeddedFile& f : page_files()) {
        if (f.path == path)
            return {200, f.mime, std::string_view(reinterpret_cast<const char*>(f.data), f.size)};
    }
    return {404, "text/plain", "not found"};
}

GuiHost::GuiHost(GuiHostOptions options)
    : options_(std::move(options)), replies_(std::make_shared<PageReplies>(options_.large_answer_bytes, options_.unfetched_answer_bytes)) {}

GuiHost::~GuiHost() {
    if (!platform::check_gtk_main_thread("GuiHost::~GuiHost")) return;
    *self_ = nullptr;
    if (farewell_timer_) g_source_remove(farewell_timer_);
    // The calls still pending are rejected while their page is there to hear it.
    replies_.reset();
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
}

std::size_t GuiHost::pending_page_calls() const { return replies_ ? replies_->pending.size() : 0; }

std::string GuiHost::create_main_window() {
    if (!platform::check_gtk_main_thread("GuiHost::create_main_window")) return "not on the main thread";
    if (window_) return "the main window exists already";
    if (!gdk_display_get_default()) return "no display";

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    GdkGeometry geometry{};
    geometry.min_width = options_.min_width;
    geometry.min_height = options_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);

    // The page's data (local storage) lives with the user's data, under the program's name.
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), "dorv-ruze", "webview", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "dorv-ruze", "webview", nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                     "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        context, kScheme, serve_scheme, new std::weak_ptr<PageReplies>(replies_),
        [](gpointer p) { delete static_cast<std::weak_ptr<PageReplies>*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script(options_.invoke_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::ruze", G_CALLBACK(GuiHostAccess::script_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    if (!view_) return "the web view cannot be created";
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(GuiHostAccess::load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(GuiHostAccess::web_process_terminated), this);
    // The page lies over the preview player's picture and lets it show where it is transparent.
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), GTK_WIDGET(view_));

    // Window icon: a failure to decode is logged; the window goes on without one.
    if (!icon_files().empty()) {
        const EmbeddedFile& icon = icon_files().front();
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* err = nullptr;
        if (gdk_pixbuf_loader_write(loader, icon.data, icon.size, &err) && gdk_pixbuf_loader_close(loader, &err)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
        } else {
            platform::log::error(std::string("taskbar icon load: ") + (err ? err->message : "unknown error"));
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        if (err) g_error_free(err);
        g_object_unref(loader);
    }

    if (options_.drop_target) {
        platform::DropCallbacks callbacks;
        callbacks.files = [this](std::vector<std::string> paths) {
            json payload = {{"paths", paths}, {"position", {{"x", 0.0}, {"y", 0.0}}}};
            emit("file-drop", json_text(payload));
        };
        callbacks.url = [this](std::string url) { emit("url-dropped", json_text(json(url))); };
        platform::install_drop_target(GTK_WIDGET(view_), callbacks);
        platform::install_drop_target(window_, callbacks);
    }

    g_signal_connect(window_, "delete-event", G_CALLBACK(GuiHostAccess::delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    gtk_widget_show_all(window_);
    // The keys (the page's shortcuts, Ctrl+V onto the Bay) go to the page from the start, not only
    // once a text field of it has taken the focus.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
        xid_ = static_cast<std::uintptr_t>(gdk_x11_window_get_xid(gdk_window));
    windows_ = 1;
    return {};
}

void GuiHost::set_picture_layer(GtkWidget* picture) {
    if (!platform::check_gtk_main_thread("GuiHost::set_picture_layer")) return;
    if (!overlay_ || gtk_bin_get_child(GTK_BIN(overlay_))) return;
    gtk_container_add(GTK_CONTAINER(overlay_), picture);
    gtk_widget_show(picture);
}

void GuiHost::load_page(const std::string& uri) {
    if (!platform::check_gtk_main_thread("GuiHost::load_page")) return;
    page_uri_ = uri;
    if (view_) webkit_web_view_load_uri(view_, uri.c_str());
}

void GuiHost::set_page_input(bool on) {
    // Clicks and keys on the window of a page that is gone would reach the new page once it
    // comes up, acting on what the operator no longer sees: they are dropped instead.
    if (view_) gtk_widget_set_sensitive(GTK_WIDGET(view_), on ? TRUE : FALSE);
    if (on && view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

int GuiHost::run() {
    if (!platform::check_gtk_main_thread("GuiHost::run")) return 1;
    if (finished_) return exit_code_;
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    return exit_code_;
}

void GuiHost::run_on_main(std::function<void()> fn) { platform::post_to_gtk_main(std::move(fn)); }

void GuiHost::exit(int code) {
    platform::post_to_gtk_main([this, code] { request_exit(code); });
}

void GuiHost::request_exit(int code, bool may_hold) {
    if (!platform::check_gtk_main_thread("GuiHost::request_exit")) return;
    if (quit_) return;
    const bool prevent = exit_handler_ && exit_handler_();
    // Held back with no window left, nobody could ever answer: the process ends all the same.
    if (prevent && may_hold && windows_ > 0) return;
    end_loop(code);
}

void GuiHost::end_loop(int code) {
    if (quit_) return;
    quit_ = true;
    exit_code_ = code;
    // A call the page made before the end (also one still queued here when a signal came) is
    // refused, not left without an answer.
    if (replies_) replies_->refuse_all(kEnding);
    if (!window_ || !view_ || !page_up_) return close_window_and_quit();
    // The refusals travel to the page's process ahead of this script, but the page settles their
    // promises in tasks of its own: the script answers after a task turn of the page, once it has
    // taken them all (and the calls still on their way here were refused). The window goes then,
    // or at the bound.
    farewell_timer_ = g_timeout_add(kFarewellMs, +[](gpointer self) -> gboolean {
        auto* host = static_cast<GuiHost*>(self);
        host->farewell_timer_ = 0;
        host->close_window_and_quit();
        return G_SOURCE_REMOVE;
    }, this);
    webkit_web_view_call_async_javascript_function(
        view_, "return new Promise((done) => setTimeout(() => done(0), 0));", -1, nullptr, nullptr, nullptr,
        nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::weak_ptr<GuiHost*>> held(static_cast<std::weak_ptr<GuiHost*>*>(data));
            if (JSCValue* v =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
                g_object_unref(v);
            if (auto self = held->lock(); self && *self) (*self)->close_window_and_quit();
        },
        new std::weak_ptr<GuiHost*>(self_));
}

void GuiHost::close_window_and_quit() {
    if (std::exchange(finished_, true)) return;
    if (farewell_timer_) g_source_remove(std::exchange(farewell_timer_, 0u));
    if (window_) {
        GtkWidget* w = window_;
        gtk_widget_destroy(w);
    }
    if (loop_running_) gtk_main_quit();
}

bool GuiHost::has_listener(std::string_view event) const {
    return std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& l) { return l.second.event == event; });
}

bool GuiHost::on_delete() {
    const bool prevent = close_handler_ && close_handler_();
    if (after_close_handler_) after_close_handler_();
    if (prevent) {
        // The question about running jobs goes to the page's listener; with none (the page is
        // gone or not up yet) the close would be lost: it is asked again once a page listens.
        if (!has_listener(core::event::confirm_exit_jobs)) close_pending_ = true;
        return true;
    }
    // Through: the window goes once the page has heard the refusal of its calls still pending.
    request_exit(0, false);
    return true;
}

void GuiHost::retry_pending_close() {
    if (!std::exchange(close_pending_, false) || quit_ || !window_) return;
    // As the window's close: held back again (the question now reaches the page), or through.
    on_delete();
}

void GuiHost::on_web_process_ended(const char* why) {
    page_up_ = false;
    if (quit_ || !view_) return;
    // The outputs, jobs and the remote-control server go on without the page; the page comes
    // back as it does at start, reading the whole state.
    if (page_deaths_.reload_after(std::chrono::steady_clock::now())) {
        platform::log::error(std::string("[shell] the page's web process ended (") + why + "): loading the page again");
        page_reloading_ = true;
        if (page_lost_handler_) page_lost_handler_();
        // Its subscriptions went with it: what is sent meanwhile waits for the new page (notices)
        // or is asked again once it listens (a close's question about running jobs).
        listeners_.clear();
        set_page_input(false);
        // Loaded, not reloaded: a page whose first load never came so far has nothing to reload.
        if (page_uri_.empty())
            webkit_web_view_reload(view_);
        else
            webkit_web_view_load_uri(view_, page_uri_.c_str());
        return;
    }
    platform::log::error(std::string("[shell] the page's web process ended (") + why + ") " +
               std::to_string(PageDeaths::kLimit) + " times within " + std::to_string(PageDeaths::kWindow.count()) +
               " s: ending the application");
    // Nobody is left to answer a question about running jobs, so none is asked.
    core::exit_confirmed.store(true);
    exit(kWindowLostStatus);
}

void GuiHost::on_destroy(GtkWidget*, void* self) {
    auto* host = static_cast<GuiHost*>(self);
    host->window_ = nullptr;
    host->overlay_ = nullptr;
    host->view_ = nullptr;
    host->xid_ = 0;
    host->windows_ = 0;
    host->listeners_.clear();
    // The last window is gone: that asks the application to exit.
    host->request_exit(0);
}

void GuiHost::emit(std::string_view event, std::string payload_json) {
    platform::post_to_gtk_main([this, event = std::string(event), payload = std::move(payload_json)] {
        deliver(event, payload);
    });
}

void GuiHost::deliver(const std::string& event, const std::string& payload_json) {
    if (!platform::check_gtk_main_thread("GuiHost::deliver")) return;
    if (!view_) return;
    // An operator notice sent before the page listens (start-up reports such as a taken API
    // port, sent while the page is still loading) waits for the page's listener.
    if (event == "dorv-notify" && !has_listener(event)) {
        if (early_notices_.size() < kMaxEarlyNotices) early_notices_.push_back(payload_json);
        return;
    }
    for (const auto& [id, listener] : listeners_) {
        if (listener.event != event) continue;
        std::string text = "{\"event\":" + json_text(json(event)) + ",\"id\":" + std::to_string(id) +
                           ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) + "}";
        std::string script = "window.__RUZE__&&window.__RUZE__.__dispatch(" + std::to_string(listener.handler) +
                             "," + json_text(json(text)) + ")";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

void GuiHost::handle_message(std::string_view message, std::function<void(std::string)> reply) {
    // The listeners, the early notices and the commands that run in place are the main thread's.
    if (!platform::check_gtk_main_thread("GuiHost::handle_message")) {
        reply(error_answer("the page bridge was called off the main thread"));
        return;
    }
    json parsed = json::parse(message, nullptr, false);
    if (!parsed.is_array() || parsed.size() != 3 || !parsed[0].is_string() || !parsed[1].is_string() ||
        !parsed[2].is_string()) {
        reply(error_answer("malformed invoke message"));
        return;
    }
    if (options_.invoke_key.empty() || !same_key(parsed[0].get_ref<const std::string&>(), options_.invoke_key)) {
        platform::log::warn("[ipc] refused a command call without the invoke key");
        reply(error_answer("invalid invoke key"));
        return;
    }
    const std::string cmd = parsed[1].get<std::string>();
    std::string args = parsed[2].get<std::string>();

    if (cmd.rfind("plugin:", 0) == 0) {
        const std::string rest = cmd.substr(7);
        const std::string module = rest.substr(0, rest.find('|'));
        const std::string op = rest.find('|') == std::string::npos ? "" : rest.substr(rest.find('|') + 1);
        if (module == "app" && op == "version") {
            reply("1" + json_text(json(options_.version)));
            return;
        }
        if (module == "event" && (op == "listen" || op == "unlisten")) {
            json a = json::parse(args, nullptr, false);
            if (!a.is_object() || !a.contains("event") || !a["event"].is_string()) {
                reply(error_answer("invalid args `event` for command `" + op + "`"));
                return;
            }
            const std::string event = a["event"].get<std::string>();
            if (op == "listen") {
                if (!a.contains("handler") || !a["handler"].is_number_integer()) {
                    reply(error_answer("invalid args `handler` for command `listen`"));
                    return;
                }
                const long long id = next_event_id_++;
                listeners_[id] = Listener{event, a["handler"].get<long long>()};
                reply("1" + std::to_string(id));
                if (event == core::event::confirm_exit_jobs && close_pending_)
                    platform::post_to_gtk_main([this] { retry_pending_close(); });
                if (event == "dorv-notify" && !early_notices_.empty()) {
                    // After the answer: the page holds its listener by then.
                    platform::post_to_gtk_main([this] {
                        for (const auto& n : std::exchange(early_notices_, {})) deliver("dorv-notify", n);
                    });
                }
            } else {
                if (!a.contains("eventId") || !a["eventId"].is_number_integer()) {
                    reply(error_answer("invalid args `eventId` for command `unlisten`"));
                    return;
                }
                auto it = listeners_.find(a["eventId"].get<long long>());
                if (it != listeners_.end() && it->second.event == event) listeners_.erase(it);
                reply("1null");
            }
            return;
        }
        reply(error_answer("plugin " + module + " not found"));
        return;
    }

    auto answer = [reply](bool ok, std::string value) { reply((ok ? "1" : "0") + value); };
    if (!invoke_handler_ || !invoke_handler_(cmd, std::move(args), answer))
        reply(error_answer("Command " + cmd + " not found"));
}

}  // namespace ruze::shell
