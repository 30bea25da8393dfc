// A command's answer from C++ into the page in a real WebKitGTK view: the page's invoke, from the
// call to the parsed value, for answers of the reload's sizes (one clip's record, the library
// with peak revisions at 5,000 and 50,000 clips, and with every peak at 5,000). Printed beside the page's
// own parse of the same text in the same run: what is left is the hand-over. Each size twice: as
// the page gets it (an answer of 64 KB or more fetched through the page's URI scheme) and, for
// reference, made into one script string on the main thread; beside each, the longest time the
// main thread was held meanwhile (the longest gap between two turns of its loop).
//   xvfb-run -a shell_handover_bench
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "gui_tests/page_script.h"
#include "shell/gui/gui_host.h"

namespace {

using namespace ruze;

// Runs an async function body in the page and answers its string result.
std::string js(shell::GuiHost& host, const std::string& body) {
    return test::run_page_script(host.web_view(), body, std::chrono::seconds(120)).value_or("timed out");
}

// A JSON list of peak-like numbers about `bytes` long.
std::string answer_of(std::size_t bytes) {
    std::string out = "[";
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        if (i) out += ',';
        out += std::to_string(0.1234 + double(i % 8191) / 1e5).substr(0, 6);
    }
    out += ']';
    return out;
}

void stats(std::vector<double> v, double& p50, double& p99, double& max) {
    std::sort(v.begin(), v.end());
    p50 = v[v.size() / 2];
    p99 = v[std::min(v.size() - 1, std::size_t(0.99 * double(v.size())))];
    max = v.back();
}

// The longest gap between two turns of the main loop while `busy` runs there: how long the main
// thread was held, and every page call with it.
struct LoopWatch {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    double longest_ms = 0;
    guint source = 0;
    void start() {
        last = std::chrono::steady_clock::now();
        longest_ms = 0;
        source = g_timeout_add_full(G_PRIORITY_HIGH, 1, +[](gpointer self) -> gboolean {
            auto* w = static_cast<LoopWatch*>(self);
            const auto now = std::chrono::steady_clock::now();
            w->longest_ms = std::max(w->longest_ms, std::chrono::duration<double, std::milli>(now - w->last).count());
            w->last = now;
            return G_SOURCE_CONTINUE;
        }, this, nullptr);
    }
    double stop() {
        g_source_remove(source);
        return longest_ms;
    }
};

struct Window {
    std::unique_ptr<shell::GuiHost> host;
    std::string answer;
};

bool open_window(Window& w, std::size_t large_answer_bytes) {
    shell::GuiHostOptions options;
    options.invoke_key = "bench-key-0123456789";
    options.version = "bench";
    options.large_answer_bytes = large_answer_bytes;
    w.host = std::make_unique<shell::GuiHost>(options);
    if (!w.host->create_main_window().empty()) return false;
    // Answered from a thread of its own, as the dispatcher's pool does.
    w.host->set_invoke_handler([&w](std::string_view name, std::string, core::Reply reply) {
        if (name != "bench_answer") return false;
        std::thread([&w, reply] { reply(true, w.answer); }).detach();
        return true;
    });
    bool loaded = false;
    g_signal_connect(w.host->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    w.host->load_page();
    test::spin_until([&] { return loaded; });
    test::spin_for(std::chrono::milliseconds(1000));  // the page's own start-up calls
    return true;
}

// Answers "ok" after printing one row: the page's invoke -> value, the main thread's longest
// hold during it, and the page's own parse of the text.
bool row(Window& w, const char* label, std::size_t bytes, const char* way) {
    w.answer = answer_of(bytes);
    const int runs = bytes > 20'000'000 ? 5 : 15;
    std::vector<double> total, parse, held;
    for (int r = 0; r < runs; ++r) {
        LoopWatch watch;
        watch.start();
        const std::string text = js(*w.host, R"(
            const t0 = performance.now();
            const v = await window.__RUZE__.invoke("bench_answer", {});
            const t1 = performance.now();
            const s = JSON.stringify(v);
            const t2 = performance.now();
            JSON.parse(s);
            const t3 = performance.now();
            return (t1 - t0) + " " + (t3 - t2);)");
        held.push_back(watch.stop());
        double a = 0, b = 0;
        if (std::sscanf(text.c_str(), "%lf %lf", &a, &b) != 2) {
            std::fprintf(stderr, "page answered: %s\n", text.c_str());
            return false;
        }
        total.push_back(a);
        parse.push_back(b);
    }
    double t50, t99, tmax, h50, h99, hmax, p50, p99, pmax;
    stats(total, t50, t99, tmax);
    stats(held, h50, h99, hmax);
    stats(parse, p50, p99, pmax);
    std::printf("  %-24s %6.2f MB %-14s invoke -> value %6.1f / %6.1f / %6.1f  main thread held %6.1f / %6.1f / %6.1f"
                "  (reference: the page's parse %6.1f / %6.1f / %6.1f)\n",
                label, double(w.answer.size()) / 1e6, way, t50, t99, tmax, h50, h99, hmax, p50, p99, pmax);
    return true;
}

}  // namespace

int main() {
    if (!test::gtk_ready()) {
        std::fprintf(stderr, "no X display (run under xvfb-run)\n");
        return 1;
    }
    Window fetched, stringed;
    if (!open_window(fetched, shell::GuiHostOptions{}.large_answer_bytes)) return 1;
    // The reference: every answer made into a script string on the main thread.
    if (!open_window(stringed, std::numeric_limits<std::size_t>::max())) return 1;

    const std::pair<const char*, std::size_t> sizes[] = {
        {"one clip's record", 14'000},         {"revisions, 5,000 clips", 2'330'000},
        {"revisions, 50,000 clips", 37'000'000}, {"every peak, 5,000 clips", 70'900'000},
    };
    std::printf("answer hand-over into WebKitGTK, ms p50 / p99 / max\n");
    for (const auto& [label, bytes] : sizes) {
        if (!row(fetched, label, bytes, "(fetched)")) return 1;
        if (!row(stringed, label, bytes, "(one string)")) return 1;
    }
    return 0;
}
