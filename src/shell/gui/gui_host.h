// The GTK host: the main window with its web view, the page's URI scheme, the command bridge
// and the event delivery to the page.
#pragma once

#include "core/host.h"
#include "shell/exit_handling.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace ruze::shell {

struct PageReplies;

struct GuiHostOptions {
    std::string invoke_key;         // every page call must carry it
    std::string version;            // answered to "plugin:app|version"
    std::string title = "DORV Ruze";
    int width = 1280, height = 800;            // initial inner size
    int min_width = 800, min_height = 600;     // minimum inner size
    bool drop_target = true;
    // From this size on an answer travels as the page's fetch through the page's URI scheme, not
    // as a script string made on the main thread (which held it for seconds at 37 MB).
    std::size_t large_answer_bytes = 64 * 1024;
    // What such answers that the page has not fetched yet may hold together (the newest is kept
    // whatever its size): a page that goes on without its answers, or a burst of reloads at
    // 50,000 clips (37 MB each), cannot pile them up past this.
    std::size_t unfetched_answer_bytes = 96u << 20;
};

// Application command dispatch: returns false when the name is not a command.
using InvokeHandler = std::function<bool(std::string_view name, std::string args_json, core::Reply reply)>;
// A close or exit request: returns true to hold it back.
using RequestHandler = std::function<bool()>;

class GuiHost final : public core::Host {
public:
    // gtk_init must have run.
    explicit GuiHost(GuiHostOptions options);
    ~GuiHost() override;

    // Creates and shows the main window with its web view, icon and drop target. Returns an
    // empty string, else the error text. Main thread.
    std::string create_main_window();
    // Puts a widget beneath the page (the preview player's picture); the page covers it except
    // where it is transparent. Once, after create_main_window. Main thread.
    void set_picture_layer(GtkWidget* picture);
    // Starts loading the page (default: the embedded index).
    void load_page(const std::string& uri = "ruze://app/index.html");

    void set_invoke_handler(InvokeHandler h) { invoke_handler_ = std::move(h); }
    void set_close_handler(RequestHandler h) { close_handler_ = std::move(h); }
    void set_after_close_handler(std::function<void()> h) { after_close_handler_ = std::move(h); }
    void set_exit_handler(RequestHandler h) { exit_handler_ = std::move(h); }
    // Told each time the page's web process dies (main thread).
    void set_page_lost_handler(std::function<void()> h) { page_lost_handler_ = std::move(h); }

    // Runs the event loop until an exit goes through; returns the exit code. Main thread.
    int run();

    void emit(std::string_view event, std::string payload_json) override;
    void run_on_main(std::function<void()> fn) override;
    std::uintptr_t native_window_handle() const override { return xid_.load(); }
    int window_count() const override { return windows_.load(); }
    void exit(int code) override;

    WebKitWebView* web_view() const { return view_; }
    GtkWidget* window() const { return window_; }

    // One page call as the bridge receives it: the raw message text; answers through reply
    // with "1"+result JSON or "0"+error JSON. Main thread (off it the call is refused, or the
    // process aborts when the thread checks are fatal); reply may be called on any thread.
    void handle_message(std::string_view message, std::function<void(std::string)> reply);
    // The page calls not answered yet (each holds its WebKit reply on the main thread). Main thread.
    std::size_t pending_page_calls() const;

private:
    bool has_listener(std::string_view event) const;  // main thread
    struct Listener {
        std::string event;
        long long handler;
    };
    // may_hold: the exit handler may hold it back (not for a close that went through already).
    void request_exit(int code, bool may_hold = true);
    void end_loop(int code);
    void close_window_and_quit();
    void deliver(const std::string& event, const std::string& payload_json);
    bool on_delete();
    void retry_pending_close();
    void set_page_input(bool on);
    void on_web_process_ended(const char* why);
    static void on_destroy(GtkWidget*, void* self);

    GuiHostOptions options_;
    InvokeHandler invoke_handler_;
    RequestHandler close_handler_;
    std::function<void()> after_close_handler_;
    RequestHandler exit_handler_;
    std::function<void()> page_lost_handler_;
    PageDeaths page_deaths_;
    bool page_reloading_ = false;  // main thread
    // The load under way failed (a web process that died, a load that another replaced): its
    // end is no loaded page. Main thread.
    bool load_failed_ = false;
    // A document of the page is there in a live web process: at an end, what it is told reaches
    // it before the window goes. Main thread.
    bool page_up_ = false;
    // The page that load_page loaded, loaded again after its web process died.
    std::string page_uri_;
    // A close held back while no page listened for the question about running jobs (the page
    // was gone or still loading): asked again once a page listens. Main thread.
    bool close_pending_ = false;
    GtkWidget* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<std::uintptr_t> xid_{0};
    std::atomic<int> windows_{0};
    int exit_code_ = 0;
    bool loop_running_ = false;
    bool quit_ = false;      // the end has begun: page calls are refused from here on
    bool finished_ = false;  // the window is gone (or going) and the loop told to end
    unsigned farewell_timer_ = 0;
    // Held by the callbacks of the end's round trip through the page, which may come after the host.
    std::shared_ptr<GuiHost*> self_ = std::make_shared<GuiHost*>(this);
    // Page event subscriptions, main thread only; reset with every new document.
    std::map<long long, Listener> listeners_;
    long long next_event_id_ = 1;
    // Operator notices sent while no page listened for them, delivered when one does (main thread).
    static constexpr std::size_t kMaxEarlyNotices = 32;
    std::vector<std::string> early_notices_;
    // Owned here alone; the commands' answers reach it through weak references, on the main thread.
    std::shared_ptr<PageReplies> replies_;
    friend struct GuiHostAccess;
};

}  // namespace ruze::shell
