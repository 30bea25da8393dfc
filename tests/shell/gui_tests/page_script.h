// Runs a script in a web view's page from the tests and benchmarks (main thread, GTK running).
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

#include "gui_test_support.h"

namespace ruze::test {

// Runs an async function body in the page; its result as text ("JS error: ..." when it threw),
// or nullopt when it did not end within `limit`.
inline std::optional<std::string> run_page_script(WebKitWebView* view, const std::string& body,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    struct Out {
        bool done = false;
        std::string text;
    };
    // Shared with the callback, which may come after a timed-out wait has returned.
    auto* out = new Out;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* v, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Out*>(data);
            GError* err = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &err);
            if (value) {
                gchar* s = jsc_value_to_string(value);
                o->text = s;
                g_free(s);
                g_object_unref(value);
            } else {
                o->text = std::string("JS error: ") + (err ? err->message : "?");
                if (err) g_error_free(err);
            }
            o->done = true;
        },
        out);
    // After a timeout the record is left to the late callback (a small leak) rather than freed under it.
    if (!spin_until([&] { return out->done; }, limit)) return std::nullopt;
    std::string text = std::move(out->text);
    delete out;
    return text;
}

}  // namespace ruze::test
