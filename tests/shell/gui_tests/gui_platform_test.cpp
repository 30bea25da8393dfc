// Clipboard, folder chooser and drop interpretation on a real X display.
#include "platform/clipboard.h"
#include "platform/drop_target.h"
#include "platform/folder_dialog.h"
#include "platform/gui_main_thread.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace ruze::platform {
namespace {

std::string read_clipboard() {
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clip);
    std::string out = text ? text : "<none>";
    g_free(text);
    return out;
}

TEST(Clipboard, WritesTextThatReadsBackAndReplacesTheOldText) {
    ASSERT_TRUE(test::gtk_ready());
    EXPECT_EQ(write_clipboard_text("http://localhost:7878/start/abc"), "");
    EXPECT_EQ(read_clipboard(), "http://localhost:7878/start/abc");
    // Outside the Basic Multilingual Plane, and a second call replacing the first.
    EXPECT_EQ(write_clipboard_text("clip \xF0\x9F\x8E\xAC \xC3\xA9"), "");
    EXPECT_EQ(read_clipboard(), "clip \xF0\x9F\x8E\xAC \xC3\xA9");
    EXPECT_EQ(write_clipboard_text(""), "");
    EXPECT_EQ(read_clipboard(), "");
}

// The clipboard and the drop target touch GTK: from a worker they abort where the thread checks
// are fatal, else they refuse and leave the clipboard as it was.
TEST(GuiThreadCheck, ClipboardAndDropTargetOffTheMainThread) {
    // The threadsafe style runs each death statement in a freshly started copy of the test
    // program, since a bare fork of a process that may have other threads can hang. That copy runs
    // this test from its top, so everything before the statement must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(test::gtk_ready());
    // Joining at once means the call has finished when off_main returns, so lambdas may capture
    // locals by reference and the results can be read without a lock.
    auto off_main = [](const std::function<void()>& fn) { std::thread(fn).join(); };
    // The setting is process-wide, so the value found here is put back at the end for the tests
    // that follow.
    const bool fatal_by_default = thread_checks_fatal();
    set_thread_checks_fatal(true);
    EXPECT_DEATH(off_main([] { write_clipboard_text("from a worker"); }),
                 "write_clipboard_text ran off the GTK main thread");
    GtkWidget* widget = gtk_drawing_area_new();
    // A new widget has only a floating reference; sinking it makes the test the owner, and the
    // unref below then releases it.
    g_object_ref_sink(widget);
    EXPECT_DEATH(off_main([&] { install_drop_target(widget, {}); }), "install_drop_target ran off the GTK main thread");
    g_object_unref(widget);

    set_thread_checks_fatal(false);
    // A known text goes in first, so that a refused write can be told from one that went through.
    ASSERT_EQ(write_clipboard_text("before"), "");
    std::string err;
    off_main([&] { err = write_clipboard_text("from a worker"); });
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(read_clipboard(), "before");
    set_thread_checks_fatal(fatal_by_default);
}

// The open file chooser dialog, once the main thread has shown it.
GtkFileChooser* find_chooser() {
    // The caller owns the list but not the windows in it, so only the list is freed. If several
    // choosers are visible, the last one in the list is returned.
    GList* tops = gtk_window_list_toplevels();
    GtkFileChooser* found = nullptr;
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_FILE_CHOOSER(l->data);
    g_list_free(tops);
    return found;
}

TEST(FolderDialog, OpensAtTheStartFolderAndAnswersTheChoiceOrNothing) {
    ASSERT_TRUE(test::gtk_ready());
    const auto base = std::filesystem::temp_directory_path() / ("ruze-folder-" + std::to_string(getpid()));
    std::filesystem::create_directories(base / "inner");

    struct Case {
        std::string start;
        bool accept;
        std::string expect_folder;  // where the dialog opened ("" = not checked)
    };
    for (const Case& c : {Case{base.string(), true, base.string()}, Case{base.string(), false, base.string()},
                          Case{(base / "missing").string(), false, ""}, Case{"", false, ""}}) {
        // A thread of its own, not std::async: a failed assertion must not wait for the dialog.
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        // The future is taken before the thread starts. Thread and test share the promise, so it
        // outlives a test that returns early on a failed assertion.
        auto result = answer->get_future();
        // pick_folder blocks its thread until the dialog is answered, while the main thread keeps
        // GTK running in the spin_until calls below. The start folder is copied because the
        // detached thread may outlive c.
        std::thread([answer, start = c.start] { answer->set_value(pick_folder(start)); }).detach();
        GtkFileChooser* chooser = nullptr;
        ASSERT_TRUE(test::spin_until([&] { return (chooser = find_chooser()) != nullptr; })) << c.start;
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        if (!c.expect_folder.empty()) {
            // The chooser loads its folder asynchronously, so the current folder is polled while
            // GTK runs; it may be null at first.
            ASSERT_TRUE(test::spin_until([&] {
                gchar* f = gtk_file_chooser_get_current_folder(chooser);
                const bool at = f && c.expect_folder == f;
                g_free(f);
                return at;
            }, std::chrono::seconds(60))) << "dialog not at " << c.expect_folder;
        }
        if (c.accept) {
            // What the operator does: open the folder, then press Select.
            const std::string inner = (base / "inner").string();
            gtk_file_chooser_set_current_folder(chooser, inner.c_str());
            // Accepting before the chooser reports the new folder could answer with the earlier
            // one, so the response waits until the filename equals inner.
            ASSERT_TRUE(test::spin_until([&] {
                gchar* f = gtk_file_chooser_get_filename(chooser);
                const bool at = f && inner == f;
                g_free(f);
                return at;
            }, std::chrono::seconds(60)));
        }
        gtk_dialog_response(GTK_DIALOG(chooser), c.accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        // A zero wait only asks whether the answer is there. Blocking on the future here would
        // stop the GTK loop that the dialog needs to finish.
        ASSERT_TRUE(test::spin_until([&] {
            return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        const std::optional<std::string> got = result.get();
        if (c.accept) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, (base / "inner").string());
        } else {
            EXPECT_FALSE(got.has_value()) << *got;
        }
        // Pending GTK work gets a moment to run, so that the next round's find_chooser does not
        // pick up the dialog just answered.
        test::spin_for(std::chrono::milliseconds(50));
    }
    // On the main thread it would wait on itself: it refuses at once.
    EXPECT_FALSE(pick_folder(base.string()).has_value());
    std::filesystem::remove_all(base);
}

TEST(DropInterpretation, FilesWinAndOnlyHttpTextCounts) {
    struct Case {
        DropData in;
        std::vector<std::string> paths;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {{{"file:///clips/a.mp4", "file:///clips/b%20c.mov", "file:///clips/d.wav"}, std::nullopt},
         {"/clips/a.mp4", "/clips/b c.mov", "/clips/d.wav"}, std::nullopt},
        {{{"file:///clips/a.mp4"}, std::string("https://example.com/v")}, {"/clips/a.mp4"}, std::nullopt},
        {{{}, std::string("  https://youtu.be/x \n")}, {}, std::string("https://youtu.be/x")},
        {{{}, std::string("http")}, {}, std::string("http")},
        {{{}, std::string("HTTP://example.com")}, {}, std::nullopt},
        {{{}, std::string("ftp://example.com")}, {}, std::nullopt},
        {{{}, std::string("htt")}, {}, std::nullopt},
        {{{}, std::string("   ")}, {}, std::nullopt},
        {{{"https://example.com/a"}, std::string("https://example.com/a")}, {}, std::string("https://example.com/a")},
    };
    for (const Case& c : cases) {
        const DropOutcome out = interpret_drop(c.in);
        EXPECT_EQ(out.paths, c.paths);
        EXPECT_EQ(out.url, c.url) << (c.in.text ? *c.in.text : "");
    }
}

}  // namespace
}  // namespace ruze::platform
