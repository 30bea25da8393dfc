// The window's close and exit requests as the host hands them to the application's handlers.
#include "shell/gui/gui_host.h"
#include "gui_test_support.h"
#include "page_script.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ruze::shell {
namespace {

GuiHostOptions options() {
    GuiHostOptions o;
    o.invoke_key = "0123456789abcdefghij";
    o.version = "0.0.1";
    return o;
}

// What a window manager's close button does.
void request_close(GuiHost& host) {
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(host.window())));
    ev->any.send_event = TRUE;
    gtk_main_do_event(ev);
    gdk_event_free(ev);
}

TEST(GuiHostExit, HeldBackCloseKeepsTheWindowAndTheNextOneEndsTheLoopWithZero) {
    ASSERT_TRUE(test::gtk_ready());
    GuiHost host(options());
    ASSERT_EQ(host.create_main_window(), "");
    int closes = 0, after = 0, exits = 0;
    bool hold = true;
    host.set_close_handler([&] {
        ++closes;
        return hold;
    });
    host.set_after_close_handler([&] { ++after; });
    host.set_exit_handler([&] {
        ++exits;
        return false;
    });

    request_close(host);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(after, 1);  // runs after a held-back close too
    EXPECT_EQ(host.window_count(), 1);
    EXPECT_NE(host.native_window_handle(), 0u);
    EXPECT_EQ(exits, 0);

    hold = false;
    // The close goes through inside the running loop; the loop ends with 0.
    host.run_on_main([&] { request_close(host); });
    EXPECT_EQ(host.run(), 0);
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(after, 2);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(host.window_count(), 0);
    EXPECT_EQ(host.native_window_handle(), 0u);
}

TEST(GuiHostExit, ExitFromAWorkerEndsTheLoopWithItsCodeUnlessHeldBack) {
    ASSERT_TRUE(test::gtk_ready());
    GuiHost host(options());
    ASSERT_EQ(host.create_main_window(), "");
    int asked = 0;
    host.set_exit_handler([&] { return ++asked == 1; });  // holds the first request back
    std::thread([&] {
        host.exit(7);
        host.exit(3);
    }).join();
    EXPECT_EQ(host.run(), 3);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(host.window_count(), 0);
}

// The page's subscription to the jobs question, as its bridge sends it.
void listen_for_jobs_question(GuiHost& host) {
    host.handle_message(R"(["0123456789abcdefghij","plugin:event|listen","{\"event\":\"confirm-exit-jobs\",\"handler\":1}"])",
                        [](std::string) {});
}

// A close that asks about running jobs while no page listens for the question (the page's
// process died, or it is still loading) would be lost: it is asked again once a page listens,
// once, and then held back again or let through as the answer then is.
TEST(GuiHostExit, ACloseHeldBackWhileNoPageListensIsAskedAgainOnceOneDoes) {
    ASSERT_TRUE(test::gtk_ready());
    for (const bool hold_again : {true, false}) {
        GuiHost host(options());
        ASSERT_EQ(host.create_main_window(), "");
        int closes = 0;
        bool hold = true;
        host.set_close_handler([&] {
            ++closes;
            return hold;
        });
        request_close(host);
        EXPECT_EQ(closes, 1);
        hold = hold_again;
        listen_for_jobs_question(host);
        EXPECT_TRUE(test::spin_until([&] { return closes == 2; })) << hold_again;
        if (hold_again) {
            // Asked while a page listens: the question reached it, nothing is pending.
            listen_for_jobs_question(host);
            test::spin_for(std::chrono::milliseconds(200));
            EXPECT_EQ(closes, 2);
            EXPECT_EQ(host.window_count(), 1);
        } else {
            EXPECT_EQ(host.window_count(), 0);
            EXPECT_EQ(host.run(), 0);
        }
    }
}

// The same with the real page, whose process dies: its subscription to the question goes with it,
// and the page that comes back is asked.
TEST(GuiHostExit, ACloseWhileThePageIsGoneIsAskedOfThePageThatComesBack) {
    ASSERT_TRUE(test::gtk_ready());
    GuiHost host(options());
    ASSERT_EQ(host.create_main_window(), "");
    int closes = 0;
    host.set_close_handler([&] {
        ++closes;
        return true;
    });
    int ended = 0;
    g_signal_connect(host.web_view(), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer n) {
                         ++*static_cast<int*>(n);
                     }),
                     &ended);
    host.load_page();
    request_close(host);  // before the page has subscribed: pending
    EXPECT_EQ(closes, 1);
    ASSERT_TRUE(test::spin_until([&] { return closes == 2; })) << "not asked of the page once it listened";

    webkit_web_view_terminate_web_process(host.web_view());
    ASSERT_TRUE(test::spin_until([&] { return ended == 1; }));
    request_close(host);  // while the page is gone: its subscription went with it
    EXPECT_EQ(closes, 3);
    EXPECT_TRUE(test::spin_until([&] { return closes == 4; })) << "the close was not asked of the page that came back";
    test::spin_for(std::chrono::milliseconds(300));
    EXPECT_EQ(closes, 4);
    EXPECT_EQ(host.window_count(), 1);
}

// An end while the page waits for an answer: the page hears the refusal before its window goes
// (the page writes it into its title at once, which comes back here ahead of the page's last
// answer), and a call it makes after it is refused as well, never run. (Whether that second
// refusal still reaches the page before the window goes is not ordered: the window waits only
// for the page to have taken what was pending at the end.)
TEST(GuiHostExit, PageCallsPendingAtAnEndAreRefusedBeforeTheWindowGoes) {
    ASSERT_TRUE(test::gtk_ready());
    GuiHost host(options());
    ASSERT_EQ(host.create_main_window(), "");
    std::vector<std::string> calls;
    std::vector<core::Reply> held;
    host.set_invoke_handler([&](std::string_view name, std::string, core::Reply reply) {
        if (name != "hang" && name != "after") return false;  // the page's own start-up calls
        calls.emplace_back(name);
        if (name == "hang") held.push_back(std::move(reply));  // answered by nobody before the end
        return true;
    });
    bool loaded = false;
    g_signal_connect(host.web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    host.load_page();
    ASSERT_TRUE(test::spin_until([&] { return loaded; }));
    std::string title;
    g_signal_connect(host.web_view(), "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer out) {
                         if (const char* t = webkit_web_view_get_title(v)) *static_cast<std::string*>(out) = t;
                     }),
                     &title);
    ASSERT_EQ(test::run_page_script(host.web_view(), R"(
        window.__RUZE__.invoke("hang", {}).catch((e) => {
          document.title = "refused: " + e;
          window.__RUZE__.invoke("after", {}).catch(() => {});
        });
        return "sent";)"),
              std::optional<std::string>("sent"));
    ASSERT_TRUE(test::spin_until([&] { return held.size() == 1; }));
    host.exit(5);
    EXPECT_EQ(host.run(), 5);
    EXPECT_EQ(title, "refused: the application is ending");
    EXPECT_EQ(calls, std::vector<std::string>{"hang"});
    EXPECT_EQ(host.window_count(), 0);
}

}  // namespace
}  // namespace ruze::shell
