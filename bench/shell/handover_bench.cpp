// A command's answer from C++ into the page in a real WebKitGTK view: the page's invoke, from the
// call to the parsed value, for answers of the reload's sizes (one clip's record, the library
// with peak revisions, and with every peak at 1,000 and 5,000 clips). Printed beside the page's
// own parse of the same text in the same run: what is left is the hand-over (the C++ copy, the
// JavaScript string and the copy between the UI and web processes).
//   xvfb-run -a shell_handover_bench
#include <algorithm>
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

}  // namespace

int main() {
    if (!test::gtk_ready()) {
        std::fprintf(stderr, "no X display (run under xvfb-run)\n");
        return 1;
    }
    shell::GuiHostOptions options;
    options.invoke_key = "bench-key-0123456789";
    options.version = "bench";
    shell::GuiHost host(options);
    if (!host.create_main_window().empty()) return 1;
    std::string answer;
    host.set_invoke_handler([&answer](std::string_view name, std::string, core::Reply reply) {
        if (name != "bench_answer") return false;
        reply(true, answer);
        return true;
    });
    bool loaded = false;
    g_signal_connect(host.web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    host.load_page();
    test::spin_until([&] { return loaded; });
    test::spin_for(std::chrono::milliseconds(1000));  // the page's own start-up calls

    const std::pair<const char*, std::size_t> sizes[] = {
        {"one clip's record", 14'000},        {"revisions, 1,000 clips", 460'000},
        {"revisions, 5,000 clips", 2'330'000}, {"every peak, 1,000 clips", 14'200'000},
        {"every peak, 5,000 clips", 70'900'000},
    };
    std::printf("answer hand-over into WebKitGTK, ms p50 / p99 / max\n");
    for (const auto& [label, bytes] : sizes) {
        answer = answer_of(bytes);
        const int runs = bytes > 20'000'000 ? 5 : 15;
        std::vector<double> total, parse;
        for (int r = 0; r < runs; ++r) {
            const std::string text = js(host, R"(
                const t0 = performance.now();
                const v = await window.__RUZE__.invoke("bench_answer", {});
                const t1 = performance.now();
                const s = JSON.stringify(v);
                const t2 = performance.now();
                JSON.parse(s);
                const t3 = performance.now();
                return (t1 - t0) + " " + (t3 - t2);)");
            double a = 0, b = 0;
            if (std::sscanf(text.c_str(), "%lf %lf", &a, &b) != 2) {
                std::fprintf(stderr, "page answered: %s\n", text.c_str());
                return 1;
            }
            total.push_back(a);
            parse.push_back(b);
        }
        double t50, t99, tmax, p50, p99, pmax;
        stats(total, t50, t99, tmax);
        stats(parse, p50, p99, pmax);
        std::printf("  %-24s %6.2f MB  invoke -> value %6.1f / %6.1f / %6.1f   reference: the page's parse of the text"
                    " %6.1f / %6.1f / %6.1f\n",
                    label, double(answer.size()) / 1e6, t50, t99, tmax, p50, p99, pmax);
    }
    return 0;
}
