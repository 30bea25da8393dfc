// The whole application with the real page, run by a test step by step: each line on standard
// input, "NAME PATH", runs the script in file PATH in the page (the body of an async function)
// once the page has loaded, and answers "ok NAME RESULT" (or "err NAME ...") on standard output.
// Between two steps the test acts from outside: HTTP requests to the API, keys through X.
// "NAME =input", without the page, answers "ok NAME on" or "ok NAME off": whether the window
// passes clicks and keys to the page, once the events that came before the line are handled.
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/heap_tuning.h"
#include "shell/gui/app_main.h"

namespace {

WebKitWebView* g_view = nullptr;
bool g_loaded = false;
bool g_running = false;
std::deque<std::pair<std::string, std::string>> g_steps;  // name, script
std::string g_input;

void answer(const std::string& status, const std::string& name, const std::string& text) {
    std::string one_line = text;
    for (char& c : one_line)
        if (c == '\n') c = ' ';
    std::printf("%s %s %s\n", status.c_str(), name.c_str(), one_line.c_str());
    std::fflush(stdout);
}

void run_next() {
    if (!g_loaded || g_running || g_steps.empty()) return;
    auto [name, body] = g_steps.front();
    g_steps.pop_front();
    g_running = true;
    auto* held = new std::string(name);
    webkit_web_view_call_async_javascript_function(
        g_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* v, GAsyncResult* res, gpointer data) {
            std::string step = *static_cast<std::string*>(data);
            delete static_cast<std::string*>(data);
            GError* err = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &err);
            if (value) {
                gchar* s = jsc_value_to_string(value);
                answer("ok", step, s);
                g_free(s);
                g_object_unref(value);
            } else {
                answer("err", step, err ? err->message : "?");
                if (err) g_error_free(err);
            }
            g_running = false;
            run_next();
        },
        held);
}

gboolean on_input(gint fd, GIOCondition, gpointer) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return G_SOURCE_REMOVE;
    g_input.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = g_input.find('\n')) != std::string::npos;) {
        std::string line = g_input.substr(0, nl);
        g_input.erase(0, nl + 1);
        const auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        if (line.substr(sp + 1) == "=input") {
            // At idle, twice: the window's events already read (a click sent before this line)
            // are handled by then.
            auto* name = new std::string(line.substr(0, sp));
            g_idle_add(+[](gpointer data) -> gboolean {
                g_idle_add(+[](gpointer data) -> gboolean {
                    std::unique_ptr<std::string> name(static_cast<std::string*>(data));
                    answer("ok", *name, gtk_widget_get_sensitive(GTK_WIDGET(g_view)) ? "on" : "off");
                    return G_SOURCE_REMOVE;
                }, data);
                return G_SOURCE_REMOVE;
            }, name);
            continue;
        }
        std::ifstream in(line.substr(sp + 1));
        std::stringstream text;
        text << in.rdbuf();
        g_steps.emplace_back(line.substr(0, sp), text.str());
    }
    run_next();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    ruze::core::keep_large_blocks_on_heap();  // as the application's own main does
    ruze::shell::run_app(argc, argv, "0.0.0-test", [](std::shared_ptr<ruze::core::AppState>, ruze::shell::GuiHost& host) {
        g_view = host.web_view();
        g_signal_connect(host.web_view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                             if (event != WEBKIT_LOAD_FINISHED) return;
                             g_loaded = true;
                             run_next();
                         }),
                         nullptr);
        g_unix_fd_add(0, G_IO_IN, on_input, nullptr);
    });
}
