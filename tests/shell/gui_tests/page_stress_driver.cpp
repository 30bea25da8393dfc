// The whole application with the real page, which, once its Bay shows, fires a stream of command
// calls through the page bridge: answered in place on the window thread, answered from the
// command and live pools, and refused (unknown command, bad or missing arguments), while it
// switches between the Bay and the View screen (keys v and m) and opens and closes the Bay's
// overlays. The run's counts come out on standard output as one line "stress {json}"; the
// application then goes on until its window is closed.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/gui/app_main.h"

namespace {

// The body of an async function run in the page. __INVOKES__ is the number of calls to fire.
constexpr const char* kStress = R"JS(
const R = window.__RUZE__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const button = (tip) => document.querySelector('button[data-tip^="' + tip + '"]');
for (let i = 0; i < 1200 && !button("Settings"); i++) await sleep(100);
if (!button("Settings")) return JSON.stringify({ error: "the Bay never showed" });

// [command, arguments, whether it resolves]
const kinds = [
  ["plugin:app|version", {}, true],
  ["get_available_qzm_codecs", {}, true],
  ["get_output_status", {}, true],
  ["get_full_state", {}, true],
  ["get_settings", {}, true],
  ["get_all_tags", {}, true],
  ["get_playback_position", {}, true],
  ["get_playback_state", {}, true],
  ["scan_orphans", {}, true],
  ["no_such_command", {}, false],
  ["get_media_item", { id: "no-such-clip" }, true],
  ["get_media_item", {}, false],
  ["set_scene_grid", { sceneId: 5 }, false],
  ["rename_media", {}, false],
];
const total = __INVOKES__;
const batch = 20;
const overlays = ["Settings", "Stream Info", "Endpoints"];
const out = { invokes: 0, resolved: 0, rejected: 0, wrong: [], unsettled: 0, switches: 0, overlays: 0 };
const started = performance.now();
let view = false;
let open = null;
let next_overlay = 0;
for (let round = 0; out.invokes < total; round++) {
  const calls = [];
  for (let i = 0; i < batch && out.invokes < total; i++, out.invokes++) {
    const [cmd, args, resolves] = kinds[out.invokes % kinds.length];
    calls.push(
      R.invoke(cmd, args).then(
        () => {
          out.resolved++;
          return resolves ? null : cmd + " resolved";
        },
        (e) => {
          out.rejected++;
          return resolves ? cmd + " rejected: " + JSON.stringify(e) : null;
        },
      ),
    );
  }
  // The screens and overlays change while the calls are in flight.
  if (round % 2 === 0) {
    const key = view ? "m" : "v";
    window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
    view = !view;
    out.switches++;
  } else if (!view) {
    const b = button(open ?? overlays[next_overlay]);
    if (b) {
      b.click();
      if (open) {
        open = null;
      } else {
        open = overlays[next_overlay];
        next_overlay = (next_overlay + 1) % overlays.length;
        out.overlays++;
      }
    }
  }
  let timer;
  const limit = new Promise((r) => (timer = setTimeout(() => r("unsettled"), 60000)));
  const results = await Promise.all(calls.map((c) => Promise.race([c, limit])));
  clearTimeout(timer);
  for (const r of results) {
    if (r === "unsettled") out.unsettled++;
    else if (r !== null && out.wrong.length < 20) out.wrong.push(r);
  }
  if (round % 5 === 0) await sleep(5);
}
out.seconds = Math.round((performance.now() - started) / 100) / 10;
return JSON.stringify(out);
)JS";

void run_stress(WebKitWebView* view) {
    const char* count = std::getenv("RUZE_STRESS_INVOKES");
    std::string body = kStress;
    const std::string marker = "__INVOKES__";
    body.replace(body.find(marker), marker.size(), count && *count ? count : "20000");
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* v, GAsyncResult* res, gpointer) {
            GError* err = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &err);
            std::string text;
            if (value) {
                gchar* s = jsc_value_to_string(value);
                text = s;
                g_free(s);
                g_object_unref(value);
            } else {
                text = std::string("{\"error\":\"") + (err ? err->message : "?") + "\"}";
                if (err) g_error_free(err);
            }
            std::printf("stress %s\n", text.c_str());
            std::fflush(stdout);
        },
        nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    ruze::shell::run_app(argc, argv, "0.0.0-test", [](std::shared_ptr<ruze::core::AppState>, ruze::shell::GuiHost& host) {
        g_signal_connect(host.web_view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                             static bool started = false;
                             if (event != WEBKIT_LOAD_FINISHED || started) return;
                             started = true;
                             run_stress(view);
                         }),
                         nullptr);
    });
}
