/*
 * Checks how the library state and the per-item peaks files are saved, loaded and repaired, on a
 * real file system. The fixture gives each test a temporary tree and points LOCALAPPDATA at one
 * folder and the working directory at another, since the state file is found through the first and
 * the legacy file through the second. Tests build a State or put raw bytes in place, call the
 * store, then compare the result, the error text and what lies on disk. Environment, working
 * directory and save hook belong to the whole process, so two of these tests cannot share a
 * process at the same time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "model/serialize.h"
#include "model/state_store.h"

namespace fs = std::filesystem;

namespace ruze::model {
namespace {

// A file that cannot be opened comes back as an empty string, the same as an empty file, so a
// check that some text is absent proves something only after a save that succeeded.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content but does not create the parent folder, and a failed open goes
// unreported. Tests that write below data_dir_ therefore have the folder made first.
void spit(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A fresh LOCALAPPDATA and a fresh working folder for each test.
class StateStore : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ruze-model-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        appdata_ = root_ + "/appdata";
        cwd_ = root_ + "/cwd";
        fs::create_directories(appdata_);
        fs::create_directories(cwd_);
        old_cwd_ = fs::current_path();
        fs::current_path(cwd_);
        ::setenv("LOCALAPPDATA", appdata_.c_str(), 1);
        // These two paths are only worked out here, not created, so a test can check that loading
        // or asking for defaults leaves the disk alone.
        data_dir_ = appdata_ + "/dorv-ruze";
        state_path_ = data_dir_ + "/dorv-ruze.json";
    }
    void TearDown() override {
        // The hook is global and would otherwise stay set for the saves of later tests.
        set_save_hook_before_rename(nullptr);
        // The working folder lies inside root_ and must be left before the tree is removed: the
        // next SetUp asks for the current path, which fails once that folder is gone.
        fs::current_path(old_cwd_);
        ::unsetenv("LOCALAPPDATA");
        // With an error code these calls do not throw, so a failed cleanup does not turn into a
        // test failure.
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }

    // Fills in media only. The scene list stays empty, which StartupRepairs relies on; tests that
    // need a scene add one.
    static State library_with(int clips) {
        State st;
        for (int i = 0; i < clips; ++i) {
            MediaItem m = new_media_item("clip " + std::to_string(i), MediaKind::LocalVideo, "/c.mp4");
            m.tags = {"t"};
            st.media.push_back(m);
        }
        return st;
    }

    std::string root_, appdata_, cwd_, data_dir_, state_path_;
    fs::path old_cwd_;
};

// Walks down the order of choice: LOCALAPPDATA, then an absolute XDG_DATA_HOME, then .local/share
// under HOME.
TEST_F(StateStore, PathsFollowTheEnvironment) {
    EXPECT_EQ(app_data_dir(), appdata_ + "/dorv-ruze");
    EXPECT_EQ(state_file_path(), appdata_ + "/dorv-ruze/dorv-ruze.json");
    EXPECT_EQ(app_data_subdir("downloads"), appdata_ + "/dorv-ruze/downloads");

    ::unsetenv("LOCALAPPDATA");
    ::setenv("XDG_DATA_HOME", "/srv/xdg", 1);
    EXPECT_EQ(app_data_dir(), "/srv/xdg/dorv-ruze");
    ::setenv("XDG_DATA_HOME", "relative/xdg", 1);  // not absolute: ignored
    const char* home = std::getenv("HOME");
    // Copied because the text getenv points to may change with the next setenv. HOME is put back
    // at the end, as TearDown does not restore it.
    std::string saved_home = home ? home : "";
    ::setenv("HOME", "/home/op", 1);
    EXPECT_EQ(app_data_dir(), "/home/op/.local/share/dorv-ruze");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(app_data_dir(), "/home/op/.local/share/dorv-ruze");
    ::setenv("LOCALAPPDATA", "", 1);  // empty counts as unset
    EXPECT_EQ(app_data_dir(), "/home/op/.local/share/dorv-ruze");
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
    else ::unsetenv("HOME");
}

TEST_F(StateStore, DefaultSettings) {
    // Without COMPUTERNAME (the Linux case) the machine's own name tells two machines apart.
    ::unsetenv("COMPUTERNAME");
    // One byte more than gethostname is told about, and zeroed: a name cut short need not be
    // terminated by the call.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    ASSERT_NE(std::string(host), "");
    Settings s = default_settings();
    EXPECT_EQ(s.announce_name, host);
    EXPECT_EQ(s.download_path, data_dir_ + "/downloads");
    EXPECT_EQ(s.proxy_media_path, data_dir_ + "/proxy");
    EXPECT_EQ(s.thumbnail_cache_path, data_dir_ + "/thumbnails");
    EXPECT_EQ(s.api_port, 7878);
    EXPECT_EQ(s.qzm_video_codec, "raw");
    ::setenv("COMPUTERNAME", "STUDIO-PC", 1);
    EXPECT_EQ(default_settings().announce_name, "STUDIO-PC");
    ::unsetenv("COMPUTERNAME");
    EXPECT_FALSE(fs::exists(data_dir_));  // nothing is created
}

TEST_F(StateStore, NewLibraryWhenNoFileExists) {
    auto st = load_state();
    ASSERT_TRUE(st.ok()) << st.error().full();
    ASSERT_EQ(st.value().scenes.size(), 1u);
    const Scene& s = st.value().scenes[0];
    EXPECT_EQ(s.name, "Scene 1");
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(s.id.size(), 36u);
    EXPECT_EQ(s.grid_cols, 8);
    EXPECT_EQ(s.grid_rows, 4);
    EXPECT_TRUE(s.media_ids.empty());
    EXPECT_EQ(st.value().active_scene_id, s.id);
    EXPECT_TRUE(st.value().media.empty());
    // Defaults are not filled in on load, so having no saved settings stays distinguishable from
    // having saved the default ones.
    EXPECT_FALSE(st.value().settings.has_value());
    EXPECT_FALSE(fs::exists(state_path_));
    EXPECT_FALSE(fs::exists(data_dir_));
}

TEST_F(StateStore, SaveThenLoadKeepsTheLibraryAndDropsPeaksFromTheFile) {
    State st = library_with(3);
    // 0.25 is exact in binary and prints as the same digits, so the search for it in the file
    // below would find peaks that had been written.
    st.media[1].waveform_peaks = std::vector<float>{0.25f, 1.0f};
    st.scenes.push_back(new_scene("Main"));
    st.active_scene_id = st.scenes[0].id;
    st.settings = default_settings();
    const State before = st;
    ASSERT_TRUE(save_state(st).ok());
    EXPECT_EQ(st, before);  // memory keeps its peaks
    // st still holds its peaks here, so equal text means the serializer itself leaves them out.
    EXPECT_EQ(slurp(state_path_), serialize_state_pretty(st));
    EXPECT_EQ(slurp(state_path_).find("0.25"), std::string::npos);
    EXPECT_FALSE(fs::exists(state_path_ + ".tmp"));
    // The mask drops the set-id and sticky bits; what remains must be exactly 0700, with nothing
    // for group or others.
    EXPECT_EQ(fs::status(data_dir_).permissions() & fs::perms::all, fs::perms::owner_all);

    auto back = load_state();
    ASSERT_TRUE(back.ok()) << back.error().full();
    // load_state does not bring peaks back; that is the separate job of load_peaks. The expected
    // value has to lose them before comparing.
    st.media[1].waveform_peaks.reset();
    EXPECT_EQ(back.value(), st);
}

TEST_F(StateStore, LegacyFileIsReadAndNeverWritten) {
    State legacy = library_with(2);
    legacy.scenes.push_back(new_scene("Old"));
    // Kept as text so that the legacy file can be compared byte for byte after the save.
    const std::string text = serialize_state_pretty(legacy);
    spit(cwd_ + "/dorv-ruze.json", text);

    auto st = load_state();
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(st.value(), legacy);
    st.value().media[0].name = "changed";
    ASSERT_TRUE(save_state(st.value()).ok());
    EXPECT_EQ(slurp(cwd_ + "/dorv-ruze.json"), text);
    auto again = load_state();  // the state file wins from now on
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().media[0].name, "changed");

    spit(cwd_ + "/dorv-ruze.json", "{\"media\":[{}]}");
    // While the state file exists the legacy one is not consulted, so it has to go before the
    // broken legacy text can be reached.
    fs::remove(state_path_);
    auto bad = load_state();
    ASSERT_FALSE(bad.ok());
    // Column 12 is the closing brace of the empty item: the bracket is column 10, the opening
    // brace 11. Only there is it certain that no id follows.
    EXPECT_EQ(bad.error().full(), "parsing legacy dorv-ruze.json: missing field `id` at line 1 column 12");

    fs::remove(cwd_ + "/dorv-ruze.json");
    // A folder in the file's place fails to read for every user, whereas root would get past
    // missing permission bits.
    fs::create_directory(cwd_ + "/dorv-ruze.json");
    auto unreadable = load_state();
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().full(), "reading legacy dorv-ruze.json: Is a directory");
}

TEST_F(StateStore, LoadFailuresNameThePathAndTheCause) {
    fs::create_directories(data_dir_);
    struct Case {
        std::string content;
        std::string full;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF{}", "parsing " + state_path_ + ": expected value at line 1 column 1"},
        {"{\"media\":[],\n\"media\":[]}", "parsing " + state_path_ + ": duplicate field `media` at line 2 column 7"},
        {"{\"media\":[", "parsing " + state_path_ + ": EOF while parsing a list at line 1 column 10"},
        {"", "parsing " + state_path_ + ": EOF while parsing a value at line 1 column 0"},
        {"{\"active_scene_id\":\"\xff\"}", "reading " + state_path_ + ": stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        spit(state_path_, c.content);
        auto st = load_state();
        ASSERT_FALSE(st.ok()) << c.content;
        EXPECT_EQ(st.error().full(), c.full);
        EXPECT_EQ(slurp(state_path_), c.content);  // left untouched
    }
    fs::remove(state_path_);
    fs::create_directory(state_path_);
    auto dir = load_state();
    ASSERT_FALSE(dir.ok());
    // full() joins the message and its causes with a colon. Taken apart, the path belongs to the
    // message and the system's own text to the causes.
    EXPECT_EQ(dir.error().message, "reading " + state_path_);
    EXPECT_EQ(dir.error().causes, std::vector<std::string>{"Is a directory"});
}

TEST_F(StateStore, EmptyObjectAndExtraKeysLoad) {
    fs::create_directories(data_dir_);
    spit(state_path_, "{\"theme\":\"dark\",\"media\":[]}");
    auto st = load_state();
    ASSERT_TRUE(st.ok()) << st.error().full();
    // An existing file without scenes loads as it is: the first scene is added by load_state only
    // when there is no file, and otherwise by repair_loaded_state.
    EXPECT_EQ(st.value(), State{});
    ASSERT_TRUE(save_state(st.value()).ok());
    // Unknown keys are accepted on load but not carried along, so the next save drops them.
    EXPECT_EQ(slurp(state_path_).find("theme"), std::string::npos);
}

TEST_F(StateStore, StartupRepairs) {
    State st = library_with(3);
    st.active_scene_id = "elsewhere";
    repair_loaded_state(st);
    ASSERT_EQ(st.scenes.size(), 1u);
    EXPECT_EQ(st.scenes[0].name, "Scene 1");
    // The new scene takes in all media, in library order, so no clip is left without a scene.
    EXPECT_EQ(st.scenes[0].media_ids,
              (std::vector<std::string>{st.media[0].id, st.media[1].id, st.media[2].id}));
    EXPECT_EQ(st.active_scene_id, st.scenes[0].id);

    State scenes;
    scenes.scenes = {Scene{"a", "A", {}, 8, 4}, Scene{"b", "B", {}, 8, 4}};
    // With scenes present none is added; an active id that is not set becomes the first scene's,
    // here "a".
    repair_loaded_state(scenes);
    EXPECT_EQ(scenes.active_scene_id, "a");
    scenes.active_scene_id = "gone";
    repair_loaded_state(scenes);
    EXPECT_EQ(scenes.active_scene_id, "gone");  // a missing scene is not a null one
    EXPECT_EQ(scenes.scenes.size(), 2u);
}

TEST_F(StateStore, SaveFailuresLeaveMemoryAndTheOldFileAlone) {
    // The state file's place is taken by a folder: the rename cannot replace it.
    fs::create_directories(state_path_);
    State st = library_with(1);
    const State before = st;
    platform::Status s = save_state(st);
    ASSERT_FALSE(s.ok());
    // The error names the final path, though the text goes to a temporary file first and it is the
    // rename that fails.
    EXPECT_EQ(s.error().message, "writing " + state_path_);
    EXPECT_EQ(s.error().causes, std::vector<std::string>{"Is a directory"});
    EXPECT_EQ(st, before);
    EXPECT_FALSE(fs::exists(state_path_ + ".tmp"));

    // The data folder's place is taken by a file.
    fs::remove_all(data_dir_);
    spit(data_dir_, "x");
    platform::Status c = save_state(st);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().full(), "creating " + data_dir_ + ": Not a directory");

    // LOCALAPPDATA itself is missing: every level is created, privately.
    ::setenv("LOCALAPPDATA", (root_ + "/new/deeper").c_str(), 1);
    ASSERT_TRUE(save_state(st).ok());
    // This is the LOCALAPPDATA folder itself, one level above the application's own, so the
    // private mode covers the parents created on the way too.
    EXPECT_EQ(fs::status(root_ + "/new/deeper").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(root_ + "/new/deeper/dorv-ruze/dorv-ruze.json"));
}

TEST_F(StateStore, SaveInterruptedBeforeTheRenameKeepsTheOldFile) {
    State old_library = library_with(2);
    ASSERT_TRUE(save_state(old_library).ok());
    const std::string old_text = slurp(state_path_);

    // The process dies after writing the new text and before it replaces the file.
    State bigger = library_with(500);
    // _exit skips destructors and exit handlers, so nothing gets to tidy up, much as in a crash.
    set_save_hook_before_rename([] { ::_exit(3); });
    // The save runs in a child process that has the hook set and writes to the same folder. The
    // parent's memory is untouched, but what the child left on disk is there to inspect.
    EXPECT_EXIT((void)save_state(bigger), ::testing::ExitedWithCode(3), "");
    // The hook is set in this process as well: without this the save further down would end the
    // test run with code 3.
    set_save_hook_before_rename(nullptr);

    EXPECT_EQ(slurp(state_path_), old_text);
    auto st = load_state();
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(st.value(), old_library);

    // A left-over temporary file does not hinder the next save.
    spit(state_path_ + ".tmp", "{\"cut sh");
    ASSERT_TRUE(save_state(bigger).ok());
    EXPECT_FALSE(fs::exists(state_path_ + ".tmp"));
    auto after = load_state();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value().media.size(), 500u);
}

TEST_F(StateStore, PeaksFilesRoundTrip) {
    const std::string proxy = data_dir_ + "/proxy";
    std::vector<float> peaks(1000);
    for (int i = 0; i < 1000; ++i) peaks[i] = static_cast<float>(i) / 1000.0f;
    // Infinity has no JSON form and -0.0f compares equal to 0.0f, so these two show that the raw
    // bits survive. That is why the loaded peaks are compared with memcmp.
    peaks[3] = std::numeric_limits<float>::infinity();
    peaks[4] = -0.0f;
    ASSERT_TRUE(write_peaks_file(proxy, "abc", peaks).ok());
    const std::string path = peaks_file_path(proxy, "abc");
    EXPECT_EQ(path, proxy + "/abc.peaks.bin");
    std::string bytes = slurp(path);
    // 1000 floats of 4 bytes each: the file has no header.
    ASSERT_EQ(bytes.size(), 4000u);
    float third;
    // Offset 8 is the float at index 2. Copying the bytes avoids reading a float through a pointer
    // that may not be aligned for it.
    std::memcpy(&third, bytes.data() + 8, 4);  // this machine is little-endian
    EXPECT_EQ(third, peaks[2]);
    EXPECT_EQ(fs::status(proxy).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    State st;
    MediaItem a = new_media_item("a", MediaKind::LocalVideo, "/a");
    a.id = "abc";
    MediaItem odd = a, empty = a, none = a, inl = a;
    odd.id = "odd";
    empty.id = "empty";
    none.id = "none";
    inl.id = "inline";
    inl.waveform_peaks = std::vector<float>{0.5f, 0.25f};
    spit(proxy + "/odd.peaks.bin", bytes + "x");
    spit(proxy + "/empty.peaks.bin", "");
    // One item for each way load_peaks can go: a whole file, 4001 bytes, no bytes, no file, and
    // peaks still held in the item itself.
    st.media = {a, odd, empty, none, inl};
    load_peaks(st, proxy);
    ASSERT_TRUE(st.media[0].waveform_peaks.has_value());
    ASSERT_EQ(st.media[0].waveform_peaks->size(), 1000u);
    EXPECT_EQ(std::memcmp(st.media[0].waveform_peaks->data(), peaks.data(), 4000), 0);
    EXPECT_EQ(st.media[1].waveform_peaks->size(), 1000u);  // the odd byte is ignored
    ASSERT_TRUE(st.media[2].waveform_peaks.has_value());
    EXPECT_TRUE(st.media[2].waveform_peaks->empty());  // empty, not null
    EXPECT_FALSE(st.media[3].waveform_peaks.has_value());
    EXPECT_EQ(slurp(proxy + "/inline.peaks.bin").size(), 8u);  // inline peaks move to their file
    EXPECT_EQ(st.media[4].waveform_peaks, (std::vector<float>{0.5f, 0.25f}));

    State missing;
    missing.media = {a};
    // A missing folder is not an error: the item simply stays without peaks.
    load_peaks(missing, root_ + "/no-such-folder");
    EXPECT_FALSE(missing.media[0].waveform_peaks.has_value());
}

TEST_F(StateStore, IdsThatWouldLeaveTheFolderAreRefused) {
    struct Case {
        std::string id;
        bool safe;
    };
    // Dots are fine unless the whole name is "." or "..". The last id needs its explicit length,
    // since a plain literal would end at the NUL, just as a path given to the system would.
    const Case cases[] = {
        {"3f2b8c1e-0000-4000-8000-000000000001", true}, {"a.b", true}, {"..a", true},
        {"", false}, {".", false}, {"..", false}, {"../x", false}, {"a/b", false}, {"/etc/x", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(id_is_safe_file_stem(c.id), c.safe) << c.id;

    const std::string proxy = data_dir_ + "/proxy";
    fs::create_directories(proxy);
    EXPECT_FALSE(write_peaks_file(proxy, "../escape", {1.0f}).ok());
    EXPECT_FALSE(write_peaks_file(proxy, "..", {1.0f}).ok());
    // This is where "../escape" would have landed, seen from the proxy folder.
    EXPECT_FALSE(fs::exists(data_dir_ + "/escape.peaks.bin"));

    // A file outside the folder that an id points at is never read nor written.
    spit(data_dir_ + "/outside.peaks.bin", std::string(8, '\0'));
    State st;
    MediaItem m = new_media_item("m", MediaKind::LocalVideo, "/m");
    // From the proxy folder this id leads exactly to the file just written. Its 8 bytes would load
    // as two floats, so a read could not go unnoticed.
    m.id = "../outside";
    MediaItem w = m;
    w.id = "../written";
    // Peaks held in the item are what makes load_peaks write a file, so this item tries the write
    // side.
    w.waveform_peaks = std::vector<float>{1.0f};
    st.media = {m, w};
    load_peaks(st, proxy);
    EXPECT_FALSE(st.media[0].waveform_peaks.has_value());
    EXPECT_FALSE(fs::exists(data_dir_ + "/written.peaks.bin"));
}

TEST_F(StateStore, PeaksWriteFailureIsReported) {
    // A plain file as a parent folder makes creation fail whatever rights the user has.
    spit(root_ + "/file", "x");
    platform::Status s = write_peaks_file(root_ + "/file/proxy", "abc", {1.0f});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().full(), "creating " + root_ + "/file/proxy: Not a directory");
}

}  // namespace
}  // namespace ruze::model
