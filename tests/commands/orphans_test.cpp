// Orphan scan and cleanup on a tree that mixes this program's files with the operator's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "command_fixture.h"
#include "commands/orphans.h"
#include "ingest/job_registry.h"

using namespace ruze;
using test::error_text;
using test::Answer;
using commands::OrphanFiles;
namespace fs = std::filesystem;

namespace {

class Orphans : public test::CommandFixture {
protected:
    std::string root, P, T, D, E;
    std::string A, B, U, U2, R, R2;  // ids of our form
    std::set<std::string> expected_gone;  // what the cleanup may delete
    std::vector<std::string> all_files;

    std::string touch(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "data";
        all_files.push_back(path);
        return path;
    }
    std::string ours(const std::string& path) {
        expected_gone.insert(touch(path));
        return path;
    }
    model::MediaItem& clip(const std::string& id, model::MediaKind kind, bool in_scene) {
        mem().media.push_back(model::new_media_item(id, kind, "src"));
        mem().media.back().id = id;
        if (in_scene) mem().scenes[in_scene_count++ % 2].media_ids.push_back(id);
        return mem().media.back();
    }
    int in_scene_count = 0;

    void SetUp() override {
        root = data.path() + "/tree";
        P = root + "/proxy", T = root + "/thumbs", D = root + "/downloads", E = root + "/elsewhere";
        model::Settings& live = app.live_settings->value;
        live.proxy_media_path = P;
        live.thumbnail_cache_path = T;
        live.download_path = D;
        A = model::new_uuid_v4(), B = model::new_uuid_v4(), U = model::new_uuid_v4(), U2 = model::new_uuid_v4(),
        R = model::new_uuid_v4(),
        R2 = model::new_uuid_v4();
        mem().scenes = {model::new_scene("one"), model::new_scene("two")};

        // Assigned: A (with its proxy recorded with a doubled separator, and a chosen thumbnail
        // that carries another clip id's name), B (its proxy being made right now).
        model::MediaItem& a = clip(A, model::MediaKind::LocalVideo, true);
        a.local_path = touch(E + "/operator.mov");
        a.proxy_path = P + "//./a_" + A + "_proxy.mp4";
        touch(P + "/a_" + A + "_proxy.mp4");
        a.thumbnail_path = touch(T + "/" + R2 + ".jpg");
        touch(P + "/" + A + ".peaks.bin");
        touch(T + "/" + A + ".jpg");
        ours(P + "/old_" + A + "_proxy.m4a");  // an earlier proxy of A, no longer recorded
        model::MediaItem& b = clip(B, model::MediaKind::LocalVideo, true);
        b.proxying = true;
        touch(P + "/b_" + B + "_proxy.mp4");
        // The same id twice in one scene and once in the other counts once.
        mem().scenes[0].media_ids.push_back(A);
        mem().scenes[1].media_ids.push_back(A);

        // Unassigned: U (a local import inside the download folder), U2 (legacy proxy name).
        model::MediaItem& u = clip(U, model::MediaKind::LocalVideo, false);
        u.local_path = touch(D + "/mine.mp4");
        u.proxy_path = ours(P + "/u_" + U + "_proxy.mp4");
        ours(P + "/" + U + ".peaks.bin");
        ours(T + "/" + U + ".jpg");
        model::MediaItem& u2 = clip(U2, model::MediaKind::LocalAudio, false);
        u2.proxy_path = ours(P + "/legacy_proxy.m4a");
        model::MediaItem& legacy = clip("legacy1", model::MediaKind::LocalVideo, false);  // an id of an older form
        ours(T + "/legacy1.jpg");
        (void)legacy;

        // Downloads of remote clips in no scene.
        clip("y", model::MediaKind::YouTube, false).local_path = ours(D + "/yt1.mp4");
        clip("z", model::MediaKind::Vimeo, false).local_path = D + "/../elsewhere/escape.mp4";
        touch(E + "/escape.mp4");
        clip("s", model::MediaKind::RemoteVideo, false).local_path = touch(D + "/shared.mp4");
        clip("s2", model::MediaKind::LocalVideo, true).local_path = D + "/shared.mp4";
        clip("g", model::MediaKind::YouTube, false).local_path = D + "/gone.mp4";
        clip("o", model::MediaKind::YouTube, false).local_path = touch(E + "/outside.mp4");
        ours(D + "/x.f137.mp4.part");
        fs::create_directories(D + "/folder.part");

        // Removed clip R: its proxy and thumbnail are ours by name.
        ours(P + "/r_" + R + "_proxy.m4a");
        ours(T + "/" + R + ".jpg");
        ours(P + "/abc.peaks.bin");

        // The operator's own files in the same folders.
        for (const std::string& f :
             {P + "/holiday.mp4", P + "/holiday_proxy.mp4", P + "/CLIP_" + R + "_proxy.MP4", P + "/notes.txt",
              P + "/abc.bin", P + "/abc.peaks.tmp", P + "/sub/x_" + R + "_proxy.mp4", T + "/holiday.jpg",
              T + "/" + U + ".JPG", T + "/" + U + ".jpg.tmp", T + "/" + U + ".png", D + "/stray.mp4",
              E + "/x.part"})
            touch(f);
        fs::create_directories(P + "/d_" + R + "_proxy.mp4");
    }

    std::vector<std::string> scan_all() {
        OrphanFiles f = commands::scan_orphan_files(mem(), P, T, D);
        std::vector<std::string> all;
        for (auto* l : {&f.proxy_files, &f.peak_files, &f.thumb_files, &f.download_files})
            all.insert(all.end(), l->begin(), l->end());
        return all;
    }
    std::set<std::string> scanned_set() {
        auto v = scan_all();
        return {v.begin(), v.end()};
    }
};

TEST_F(Orphans, ScanListsOnlyOurUnneededFilesInTheirLists) {
    OrphanFiles f = commands::scan_orphan_files(mem(), P, T, D);
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(f.proxy_files), sorted({P + "/old_" + A + "_proxy.m4a", P + "/u_" + U + "_proxy.mp4",
                                             P + "/legacy_proxy.m4a", P + "/r_" + R + "_proxy.m4a"}));
    EXPECT_EQ(sorted(f.peak_files), sorted({P + "/" + U + ".peaks.bin", P + "/abc.peaks.bin"}));
    EXPECT_EQ(sorted(f.thumb_files), sorted({T + "/" + U + ".jpg", T + "/legacy1.jpg", T + "/" + R + ".jpg"}));
    // Clip downloads first, in pool order, then partial downloads.
    EXPECT_EQ(f.download_files, (std::vector<std::string>{D + "/yt1.mp4", D + "/x.f137.mp4.part"}));

    Answer report = call("scan_orphans");
    EXPECT_EQ(report.json,
              R"({"scene_count":2,"pool_item_count":11,"items_in_scenes":3,"items_not_in_scenes":8,)"
              R"("orphan_proxy_count":4,"orphan_peak_count":2,"orphan_thumb_count":3,"orphan_download_count":2})");
    for (const auto& file : all_files) EXPECT_TRUE(fs::exists(file)) << file;  // the scan deletes nothing
    EXPECT_FALSE(state_file_exists());
}

TEST_F(Orphans, PartialDownloadsStayWhileADownloadOrAnotherJobRuns) {
    const std::string part = D + "/x.f137.mp4.part";
    ASSERT_TRUE(scanned_set().count(part));
    {
        auto ticket = ingest::register_job(ingest::JobKind::Download, "w");
        EXPECT_FALSE(scanned_set().count(part));
    }
    model::MediaItem& w = clip("w", model::MediaKind::YouTube, true);
    w.download_progress = 0.4f;
    EXPECT_FALSE(scanned_set().count(part));
    w.stale = true;  // given up: its partial file is left over
    EXPECT_TRUE(scanned_set().count(part));
}

TEST_F(Orphans, CleanupDeletesExactlyTheListedFilesDropsUnassignedClipsAndTellsThePage) {
    const auto listed = scanned_set();
    ASSERT_EQ(listed, expected_gone);
    Answer a = call("cleanup_orphans");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "{\"files_removed\":" + std::to_string(expected_gone.size()) + ",\"items_removed\":8}");
    for (const auto& file : all_files) EXPECT_EQ(fs::exists(file), !expected_gone.count(file)) << file;
    EXPECT_TRUE(fs::is_directory(D + "/folder.part"));
    EXPECT_TRUE(fs::is_directory(P + "/d_" + R + "_proxy.mp4"));

    std::vector<std::string> left;
    for (const auto& m : mem().media) left.push_back(m.id);
    EXPECT_EQ(left, (std::vector<std::string>{A, B, "s2"}));
    EXPECT_EQ(stored(), mem());
    EXPECT_EQ(host.events(), (std::vector<std::pair<std::string, std::string>>{{"media-updated", "\"\""}}));

    // Nothing left to do: zeros, still saved and announced.
    fs::remove(data.state_file());
    EXPECT_EQ(call("cleanup_orphans").json, R"({"files_removed":0,"items_removed":0})");
    EXPECT_TRUE(state_file_exists());
    EXPECT_EQ(host.events().size(), 2u);
}

TEST_F(Orphans, WithNoClipInAnySceneOnlyOurFilesGo) {
    for (auto& s : mem().scenes) s.media_ids.clear();
    const std::size_t pool = mem().media.size();
    const auto listed = scanned_set();
    // A's and B's files are now ours and unneeded too (B's proxy job no longer protects its file:
    // the clip leaves the library); the operator's files stay all the same.
    for (const std::string& f : {P + "/a_" + A + "_proxy.mp4", P + "/" + A + ".peaks.bin", T + "/" + A + ".jpg",
                                 T + "/" + R2 + ".jpg", P + "/b_" + B + "_proxy.mp4"})
        EXPECT_TRUE(listed.count(f)) << f;
    for (const std::string& f : {E + "/operator.mov", D + "/mine.mp4", P + "/holiday.mp4",
                                 P + "/holiday_proxy.mp4", T + "/holiday.jpg", D + "/stray.mp4", E + "/escape.mp4"})
        EXPECT_FALSE(listed.count(f)) << f;
    Answer a = call("cleanup_orphans");
    EXPECT_EQ(a.json, "{\"files_removed\":" + std::to_string(listed.size()) +
                          ",\"items_removed\":" + std::to_string(pool) + "}");
    EXPECT_TRUE(mem().media.empty());
    EXPECT_TRUE(fs::exists(D + "/mine.mp4"));  // a local import stays, clip or no clip
}

TEST_F(Orphans, FolderSettingsThatPointAtMediaFoldersOrNowhere) {
    // Every folder setting aimed at the operator's media folder: of its files only the download
    // of a remote clip in no scene and a leftover partial download are listed; the clip path
    // that climbs out of the download folder with ".." is not.
    OrphanFiles f = commands::scan_orphan_files(mem(), E, E, E);
    EXPECT_TRUE(f.proxy_files.empty() && f.peak_files.empty() && f.thumb_files.empty());
    EXPECT_EQ(f.download_files, (std::vector<std::string>{E + "/outside.mp4", E + "/x.part"}));

    // Missing or empty folders, and folders named through "..", contribute nothing, without an error.
    OrphanFiles climbing = commands::scan_orphan_files(mem(), P + "/../proxy", T + "/../thumbs", D + "/../downloads");
    EXPECT_TRUE(climbing.proxy_files.empty() && climbing.peak_files.empty() && climbing.thumb_files.empty());
    EXPECT_EQ(climbing.download_files, std::vector<std::string>{});  // yt1.mp4 does not lie inside "D/.."
    OrphanFiles none = commands::scan_orphan_files(mem(), root + "/no", "", "");
    EXPECT_TRUE(none.proxy_files.empty() && none.peak_files.empty() && none.thumb_files.empty() &&
                none.download_files.empty());
    app.live_settings->value.thumbnail_cache_path = root + "/missing";
    EXPECT_NE(call("scan_orphans").json.find("\"orphan_thumb_count\":0,\"orphan_download_count\":2"),
              std::string::npos);
}

TEST_F(Orphans, FailedSaveAnswersItsMessageAfterDeletingAndPruning) {
    const std::string message = break_saves();
    EXPECT_EQ(error_text(call("cleanup_orphans")), message);
    for (const auto& file : expected_gone) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_EQ(mem().media.size(), 3u);
    EXPECT_TRUE(host.events().empty());
}

}  // namespace
