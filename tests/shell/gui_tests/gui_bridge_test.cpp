// The page bridge in a real WebKit view: invoke key, command routing, events, the page's URI
// scheme and the navigation lock.
#include "shell/gui/embedded_files.h"
#include "shell/gui/gui_host.h"
#include "platform/gui_main_thread.h"
#include "gui_test_support.h"
#include "page_script.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace ruze::shell {
namespace {

using nlohmann::json;
using test::spin_until;

constexpr const char* kKey = "0123456789abcdefghij";

struct Call {
    std::string name;
    std::string args;
};

class BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(test::gtk_ready()) << "no X display (run under scripts/with-display.sh --new)";
        GuiHostOptions options;
        options.invoke_key = kKey;
        options.version = "9.8.7";
        options.unfetched_answer_bytes = 1'000'000;  // ten of the small large answers
        host_ = new GuiHost(options);
        ASSERT_EQ(host_->create_main_window(), "");
        host_->set_invoke_handler([](std::string_view name, std::string args, core::Reply reply) {
            {
                std::lock_guard lock(calls_mutex_);
                calls_.push_back({std::string(name), args});
            }
            if (name == "echo") {
                ++echoes_;
                reply(true, args);
                return true;
            }
            if (name == "fail") {
                reply(false, "\"it failed\"");
                return true;
            }
            if (name == "later") {  // answered from another thread, as runtime tasks do
                std::thread([reply, args] { reply(true, args); }).detach();
                return true;
            }
            if (name == "large") {  // the library's reload, at 50,000 clips and more
                const std::size_t chars = args.find("small") != std::string::npos ? 100'000 : kLargeChars;
                std::thread([reply, chars, gated = args.find("afterEchoes") != std::string::npos] {
                    // Answered once the page's stream of other calls is under way, so that the
                    // calls it makes after this answer was posted can be counted.
                    const int wanted = gated ? echoes_.load() + 3 : 0;
                    for (int i = 0; i < 60000 && echoes_.load() < wanted; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    std::string text = "\"" + std::string(chars, 'a') + "\u00e9\"";
                    echoes_at_large_answer_ = echoes_.load();
                    reply(true, std::move(text));
                }).detach();
                return true;
            }
            if (name == "dropped") {  // a worker holds the call's last reference and drops it unanswered
                std::thread([held = std::move(reply)] {}).detach();
                return true;
            }
            return false;
        });
        load();
    }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }

    static void load() {
        bool finished = false;
        gulong id = g_signal_connect(host_->web_view(), "load-changed",
                                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                                     }),
                                     &finished);
        host_->load_page();
        ASSERT_TRUE(spin_until([&] { return finished; }));
        g_signal_handler_disconnect(host_->web_view(), id);
    }

    // Runs an async function body in the page; its result must be a string.
    static std::string js(const std::string& body) {
        auto text = test::run_page_script(host_->web_view(), body);
        EXPECT_TRUE(text.has_value()) << body;
        return text.value_or("");
    }

    // The test's own calls; the embedded page makes calls of its own while it runs.
    static std::vector<Call> take_calls() {
        std::lock_guard lock(calls_mutex_);
        std::vector<Call> mine;
        for (auto& c : std::exchange(calls_, {}))
            if (c.name == "echo" || c.name == "later" || c.name == "fail") mine.push_back(c);
        return mine;
    }

    static constexpr std::size_t kLargeChars = 40u << 20;
    static inline std::atomic<int> echoes_{0};
    static inline std::atomic<int> echoes_at_large_answer_{0};
    static GuiHost* host_;
    static std::mutex calls_mutex_;
    static std::vector<Call> calls_;
};

GuiHost* BridgeTest::host_ = nullptr;
std::mutex BridgeTest::calls_mutex_;
std::vector<Call> BridgeTest::calls_;

// The page's invoke, as the page itself calls it: resolves "ok:<json>" or rejects "err:<json>".
std::string invoke_js(const std::string& cmd, const std::string& args_js) {
    return "try { return 'ok:' + JSON.stringify(await window.__RUZE__.invoke(" + json(cmd).dump() + ", " + args_js +
           ")); } catch (e) { return 'err:' + JSON.stringify(e); }";
}

TEST_F(BridgeTest, WindowHasItsTitleSizeAndX11Handle) {
    GtkWindow* w = GTK_WINDOW(host_->window());
    EXPECT_STREQ(gtk_window_get_title(w), "DORV Ruze");
    int width = 0, height = 0;
    gtk_window_get_default_size(w, &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    EXPECT_NE(gtk_window_get_icon(w), nullptr);
    EXPECT_NE(host_->native_window_handle(), 0u);
    EXPECT_EQ(host_->window_count(), 1);
}

TEST_F(BridgeTest, InvokeCarriesArgumentTextUnchangedBothWays) {
    take_calls();
    // Key order must survive in both directions: the bridge passes text, not objects.
    EXPECT_EQ(js(invoke_js("echo", "{zeta: 1, alpha: {y: 2, x: [3]}, mid: 'é'}")),
              "ok:{\"zeta\":1,\"alpha\":{\"y\":2,\"x\":[3]},\"mid\":\"é\"}");
    auto calls = take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "echo");
    EXPECT_EQ(calls[0].args, "{\"zeta\":1,\"alpha\":{\"y\":2,\"x\":[3]},\"mid\":\"é\"}");
    // No argument object is sent as an empty one.
    EXPECT_EQ(js(invoke_js("echo", "undefined")), "ok:{}");
}

TEST_F(BridgeTest, AnswersFromOtherThreadsAndErrorsReachThePage) {
    EXPECT_EQ(js(invoke_js("later", "{n: 5}")), "ok:{\"n\":5}");
    EXPECT_EQ(js(invoke_js("fail", "{}")), "err:\"it failed\"");
    EXPECT_EQ(js(invoke_js("take_screenshot", "{}")), "err:\"Command take_screenshot not found\"");
    EXPECT_EQ(js(invoke_js("Echo", "{}")), "err:\"Command Echo not found\"");
    EXPECT_EQ(js(invoke_js("plugin:shell|open", "{}")), "err:\"plugin shell not found\"");
    EXPECT_EQ(js(invoke_js("plugin:app|version", "{}")), "ok:\"9.8.7\"");
    EXPECT_EQ(js(invoke_js("dropped", "{}")), "err:\"the command ended without an answer\"");
    // Every reply has been answered and released on this thread.
    EXPECT_TRUE(spin_until([] { return host_->pending_page_calls() == 0; }));
}

// A 40 MB answer (the library's reload at 50,000 clips) reaches the page whole, its last
// character not ASCII, and the calls the page sends after it was posted are answered while it
// travels.
TEST_F(BridgeTest, ALargeAnswerTravelsWhileLaterCallsAreAnswered) {
    const std::string got = js(R"(
        let done = false, answered = 0;
        const large = window.__RUZE__.invoke("large", {afterEchoes: 3}).then((v) => { done = true; return v; });
        while (!done) { await window.__RUZE__.invoke("echo", {}); answered++; }
        const v = await large;
        return [v.length, v.slice(-2), answered].join(" ");)");
    std::istringstream in(got);
    std::size_t length = 0;
    std::string tail;
    int answered = 0;
    in >> length >> tail >> answered;
    ASSERT_TRUE(in) << got;
    EXPECT_EQ(length, kLargeChars + 1);
    EXPECT_EQ(tail, "a\u00e9");
    EXPECT_GE(answered - echoes_at_large_answer_.load(), 3) << got << " (answer posted after "
                                                           << echoes_at_large_answer_.load() << ")";
    EXPECT_TRUE(spin_until([] { return host_->pending_page_calls() == 0; }));
}

// The reply a large answer gives the page is only its name, never the answer made into a script
// string on the main thread (that held every command behind it for seconds); the answer is given
// once, to the page that holds its name, and a name nobody was given is 404.
TEST_F(BridgeTest, ALargeAnswerIsFetchedOnceByItsName) {
    const std::string got = js(std::string(R"(
        const answer = String(await window.webkit.messageHandlers.ruze.postMessage(
            JSON.stringify([")") + kKey + R"(", "large", "{}"])));
        if (answer[0] !== "2" || !/^[0-9a-f]{32}$/.test(answer.slice(1))) return "answer " + answer.slice(0, 40);
        const url = "ruze://app/page-answer/" + answer.slice(1);
        const first = await fetch(url);
        const text = await first.text();
        const again = await fetch(url);
        const other = await fetch("ruze://app/page-answer/" + "0".repeat(32));
        return [first.status, text.length, text.slice(0, 2), again.status, other.status].join(" ");)");
    EXPECT_EQ(got, "200 " + std::to_string(kLargeChars + 4) + " 1\" 404 404");
}

// Large answers the page never fetches are not kept: past 8, or past the bound of their bytes,
// the oldest goes, and a new document drops them all.
TEST_F(BridgeTest, UnfetchedLargeAnswersAreBoundedAndGoWithTheirDocument) {
    auto post = [](int n) {
        return js(std::string(R"(
            const names = [];
            for (let i = 0; i < )") + std::to_string(n) + R"(; i++)
              names.push(String(await window.webkit.messageHandlers.ruze.postMessage(
                  JSON.stringify([")" + kKey + R"(", "large", "{\"small\":1}"]))).slice(1));
            return names.join(" ");)");
    };
    auto status = [](const std::string& name) {
        return js("return String((await fetch('ruze://app/page-answer/" + name + "')).status);");
    };
    std::istringstream nine(post(9));
    std::vector<std::string> names{std::istream_iterator<std::string>(nine), {}};
    ASSERT_EQ(names.size(), 9u);
    EXPECT_EQ(status(names[0]), "404");
    EXPECT_EQ(status(names[1]), "200");
    EXPECT_EQ(status(names[8]), "200");

    // By size too: a 40 MB answer alone is past the bound of 1 MB and is kept, as the newest
    // always is, while the older ones go; the next one sends it.
    const std::string small = post(1);
    const std::string large = js(std::string(R"(
        return String(await window.webkit.messageHandlers.ruze.postMessage(
            JSON.stringify([")") + kKey + R"(", "large", "{}"]))).slice(1);)");
    EXPECT_EQ(status(small), "404");
    EXPECT_EQ(status(names[2]), "404");
    const std::string kept = post(1);
    EXPECT_EQ(status(large), "404");
    EXPECT_EQ(status(kept), "200");

    const std::string left = post(1);
    load();
    EXPECT_EQ(status(left), "404");
}

TEST_F(BridgeTest, MessagesWithoutTheKeyAreRefused) {
    take_calls();
    const std::string post = "return String(await window.webkit.messageHandlers.ruze.postMessage(";
    // Without the key, with a wrong key, with a key one character short, and not in the bridge's form.
    for (const std::string& message :
         {std::string("JSON.stringify(['', 'echo', '{}'])"), std::string("JSON.stringify(['0123456789abcdefghiX', 'echo', '{}'])"),
          std::string("JSON.stringify(['0123456789abcdefghi', 'echo', '{}'])"), std::string("JSON.stringify(['echo', '{}'])"),
          std::string("'echo'"), std::string("{cmd: 'echo'}")}) {
        const std::string answer = js(post + message + "));");
        EXPECT_EQ(answer.substr(0, 1), "0") << message << " -> " << answer;
    }
    EXPECT_EQ(js(post + "JSON.stringify(['', 'plugin:app|version', '{}'])));"), "0\"invalid invoke key\"");
    EXPECT_TRUE(take_calls().empty()) << "a refused message reached the dispatcher";
    // The same message with the key is answered.
    EXPECT_EQ(js(post + "JSON.stringify(['" + kKey + "', 'echo', '{\"a\":1}'])));"), "1{\"a\":1}");
    EXPECT_EQ(take_calls().size(), 1u);
}

TEST_F(BridgeTest, EventsReachListenersUntilTheyUnlisten) {
    // Subscribes like the page's listen(): a callback id, then plugin:event|listen.
    const std::string id_text = js(R"(
        window.__got = [];
        const cb = window.__RUZE__.transformCallback((ev) => window.__got.push(ev));
        const id = await window.__RUZE__.invoke("plugin:event|listen",
            {event: "media-updated", target: {kind: "Any"}, handler: cb});
        window.__unlisten = () => window.__RUZE__.invoke("plugin:event|unlisten", {event: "media-updated", eventId: id});
        return String(id);)");
    ASSERT_FALSE(id_text.empty());
    ASSERT_NE(id_text.find_first_not_of("0123456789"), 0u) << id_text;
    host_->emit("media-updated", "{\"z\":1,\"a\":2}");
    host_->emit("dorv-notify", "\"not subscribed\"");
    std::thread([] { host_->emit("media-updated", "\"from a thread\""); }).join();
    std::string got;
    ASSERT_TRUE(spin_until([&] {
        got = js("return JSON.stringify(window.__got);");
        return got.find("from a thread") != std::string::npos;
    }));
    EXPECT_EQ(got, "[{\"event\":\"media-updated\",\"id\":" + id_text + ",\"payload\":{\"z\":1,\"a\":2}},"
                   "{\"event\":\"media-updated\",\"id\":" + id_text + ",\"payload\":\"from a thread\"}]");
    EXPECT_EQ(js("return JSON.stringify(await window.__unlisten());"), "null");
    host_->emit("media-updated", "\"after\"");
    test::spin_for(std::chrono::milliseconds(300));
    EXPECT_EQ(js("return String(window.__got.length);"), "2");
}

// A notice sent while the page is still loading (start-up reports such as a taken API port) waits
// for the page to listen, and then shows in its Messages panel.
TEST_F(BridgeTest, NoticesSentBeforeThePageListensReachIt) {
    const std::string text = "The remote-control server could not start on port 7878: early";
    auto shows = [&](const std::string& t) {
        return js("return String(document.body.innerText.includes(" + json(t).dump() + "));") == "true";
    };
    // The page that is there has finished subscribing, so no late subscription of it can take
    // the notice meant for the next one.
    host_->emit("dorv-notify", json{{"source", "test"}, {"severity", "info"}, {"message", "first page"}}.dump());
    ASSERT_TRUE(spin_until([&] { return shows("first page"); }));
    // Sent as the new document is committed: its scripts have not subscribed yet.
    struct Ctx {
        GuiHost* host;
        const std::string* text;
        bool sent = false;
    } ctx{host_, &text};
    gulong id = g_signal_connect(host_->web_view(), "load-changed",
                                 G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                     auto* c = static_cast<Ctx*>(p);
                                     if (e != WEBKIT_LOAD_COMMITTED || c->sent) return;
                                     c->sent = true;
                                     c->host->emit("dorv-notify", json{{"source", "API"}, {"severity", "error"},
                                                                       {"message", *c->text}}.dump());
                                 }),
                                 &ctx);
    load();
    g_signal_handler_disconnect(host_->web_view(), id);
    ASSERT_TRUE(ctx.sent);
    EXPECT_TRUE(spin_until([&] { return shows(text); })) << js("return document.body.innerText;");
}

TEST_F(BridgeTest, PageIsASecureContextWithStorage) {
    EXPECT_EQ(js("return String(window.isSecureContext);"), "true");
    EXPECT_EQ(js("return String(/^[0-9a-f-]{36}$/.test(crypto.randomUUID()));"), "true");
    EXPECT_EQ(js("localStorage.setItem('immediateMode', 'true'); return localStorage.getItem('immediateMode');"), "true");
    EXPECT_EQ(js("return location.href;"), "ruze://app/index.html");
}

TEST_F(BridgeTest, EveryEmbeddedFileIsServedWithItsMimeTypeAndOthersAre404) {
    ASSERT_FALSE(page_files().empty());
    bool has_index = false;
    for (const EmbeddedFile& f : page_files()) {
        has_index |= f.path == "/index.html";
        const std::string answer = js("const r = await fetch(" + json("ruze://app" + std::string(f.path)).dump() +
                                      "); const b = await r.arrayBuffer();"
                                      " return r.status + ' ' + r.headers.get('content-type') + ' ' + b.byteLength;");
        EXPECT_EQ(answer, "200 " + std::string(f.mime) + " " + std::to_string(f.size)) << f.path;
    }
    EXPECT_TRUE(has_index);
    EXPECT_EQ(js("return String((await fetch('ruze://app/no/such/file.js')).status);"), "404");
    // Another host of the scheme is another origin: refused, either way never served.
    EXPECT_NE(js("try { return String((await fetch('ruze://other/index.html')).status); } catch (e) { return 'refused'; }"),
              "200");
}

TEST(PageAssetTable, MimeTypesAndLookup) {
    for (const EmbeddedFile& f : page_files()) {
        const AssetResponse r = serve_page_asset(f.path);
        EXPECT_EQ(r.status, 200) << f.path;
        EXPECT_EQ(r.mime, f.mime);
        EXPECT_EQ(r.body.size(), f.size);
        const std::string_view p = f.path;
        const std::string_view ext = p.substr(p.rfind('.'));
        const std::map<std::string_view, std::string_view> expected = {
            {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},     {".png", "image/png"},
            {".gif", "image/gif"},  {".svg", "image/svg+xml"},  {".ttf", "font/ttf"},     {".json", "application/json"}};
        if (auto it = expected.find(ext); it != expected.end()) {
            EXPECT_EQ(f.mime, it->second) << f.path;
        }
    }
    EXPECT_EQ(serve_page_asset("/").status, 200);
    EXPECT_EQ(serve_page_asset("/").body, serve_page_asset("/index.html").body);
    EXPECT_EQ(serve_page_asset("/nope.html").status, 404);
    EXPECT_EQ(serve_page_asset("index.html").status, 404);
    ASSERT_EQ(icon_files().size(), 1u);
    EXPECT_EQ(icon_files()[0].mime, "image/png");
}

// A drag from another window, driven by the X pointer: what the page receives.
struct DragSource {
    std::vector<std::string> uris;
    std::string text;
};

std::string drag_onto_window(const DragSource& source, const std::function<std::string()>& received,
                             std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(win), 1500, 100);
    gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(win), box);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    if (!source.uris.empty()) gtk_target_list_add_uri_targets(targets, 0);
    if (!source.text.empty()) gtk_target_list_add_text_targets(targets, 1);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(box, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint,
                                    gpointer user) {
                         auto* src = static_cast<const DragSource*>(user);
                         if (info == 0) {
                             std::vector<gchar*> list;
                             for (const auto& u : src->uris) list.push_back(const_cast<gchar*>(u.c_str()));
                             list.push_back(nullptr);
                             gtk_selection_data_set_uris(data, list.data());
                         } else {
                             gtk_selection_data_set_text(data, src->text.c_str(), -1);
                         }
                     }),
                     const_cast<DragSource*>(&source));
    gtk_widget_show_all(win);
    // The pointer starts its drag on the source window once that is on the screen.
    EXPECT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(box); }));
    test::spin_for(std::chrono::milliseconds(300));
    const gchar* argv[] = {"xdotool", "mousemove", "1600", "200", "sleep", "0.2", "mousedown", "1", "sleep", "0.2",
                           "mousemove", "1550", "210", "sleep", "0.2", "mousemove", "1200", "300", "sleep", "0.2",
                           "mousemove", "640", "400", "sleep", "0.3", "mousemove", "600", "420", "sleep", "0.3",
                           "mouseup", "1", nullptr};
    GError* err = nullptr;
    EXPECT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                              nullptr, &err))
        << (err ? err->message : "");
    if (err) g_error_free(err);
    std::string got;
    test::spin_until([&] { return !(got = received()).empty(); }, wait);
    gtk_widget_destroy(win);
    return got;
}

TEST_F(BridgeTest, FilesAndLinksDroppedOnTheWindowBecomeEvents) {
    js(R"(
        window.__drops = [];
        for (const name of ["file-drop", "url-dropped"]) {
          const cb = window.__RUZE__.transformCallback((ev) => window.__drops.push(ev.event + " " + JSON.stringify(ev.payload)));
          await window.__RUZE__.invoke("plugin:event|listen", {event: name, target: {kind: "Any"}, handler: cb});
        }
        return "";)");
    auto take = [] {
        return js("const d = window.__drops.splice(0); return d.length ? d.join('|') : '';");
    };
    EXPECT_EQ(drag_onto_window({{"file:///clips/a.mp4", "file:///clips/b%20c.mov", "file:///clips/d.wav"}, ""}, take),
              "file-drop {\"paths\":[\"/clips/a.mp4\",\"/clips/b c.mov\",\"/clips/d.wav\"],\"position\":{\"x\":0,\"y\":0}}");
    EXPECT_EQ(drag_onto_window({{}, "  https://example.com/watch?v=1 \n"}, take),
              "url-dropped \"https://example.com/watch?v=1\"");
    // Ignored text sends nothing, and the page stays where it was.
    EXPECT_EQ(drag_onto_window({{}, "ftp://example.com/x"}, take, std::chrono::seconds(4)), "");
    EXPECT_STREQ(webkit_web_view_get_uri(host_->web_view()), "ruze://app/index.html");
}

TEST_F(BridgeTest, NavigationToOtherOriginsIsRefused) {
    js("location.href = 'https://example.com/'; return '';");
    js("window.open('https://example.com/', '_blank'); return '';");
    test::spin_for(std::chrono::milliseconds(500));
    EXPECT_STREQ(webkit_web_view_get_uri(host_->web_view()), "ruze://app/index.html");
    EXPECT_EQ(js("return typeof window.__RUZE__.invoke;"), "function");
}

// The entry points that touch the window's objects, called from a worker: a loud abort where the
// thread checks are fatal, else a logged refusal that touches nothing.
TEST(BridgeThreadCheck, EntryPointsOffTheMainThreadAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(test::gtk_ready()) << "no X display (run under scripts/with-display.sh --new)";
    GuiHostOptions options;
    options.invoke_key = kKey;
    GuiHost host(options);
    std::atomic<int> handled{0};
    host.set_invoke_handler([&](std::string_view, std::string args, core::Reply reply) {
        ++handled;
        reply(true, args);
        return true;
    });
    const std::string message = json::array({kKey, "echo", "{}"}).dump();
    auto off_main = [](const std::function<void()>& fn) { std::thread(fn).join(); };
    const bool fatal_by_default = platform::thread_checks_fatal();

    platform::set_thread_checks_fatal(true);
    EXPECT_DEATH(off_main([&] { host.handle_message(message, [](std::string) {}); }),
                 "GuiHost::handle_message ran off the GTK main thread");
    EXPECT_DEATH(off_main([&] { host.load_page(); }), "GuiHost::load_page ran off the GTK main thread");
    EXPECT_DEATH(off_main([&] { (void)host.create_main_window(); }),
                 "GuiHost::create_main_window ran off the GTK main thread");

    platform::set_thread_checks_fatal(false);
    std::string answer;
    off_main([&] { host.handle_message(message, [&](std::string a) { answer = std::move(a); }); });
    EXPECT_EQ(answer, "0\"the page bridge was called off the main thread\"");
    EXPECT_EQ(handled.load(), 0);
    host.handle_message(message, [&](std::string a) { answer = std::move(a); });
    EXPECT_EQ(answer, "1{}");
    EXPECT_EQ(handled.load(), 1);
    platform::set_thread_checks_fatal(fatal_by_default);
}

}  // namespace
}  // namespace ruze::shell
