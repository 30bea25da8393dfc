// The window's close and exit requests as the host hands them to the application's handlers.
#include "shell/gui/gui_host.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace ruze::shell
