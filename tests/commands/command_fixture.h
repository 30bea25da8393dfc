// A running-system stand-in for the library commands: the library, the live settings and the
// output tables, reached through the real dispatcher, with a data folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "model/serialize.h"
#include "model/state_store.h"
#include "core/app_state.h"
#include "../shell/test_support.h"

namespace ruze::test {

class CommandFixture : public ::testing::Test {
protected:
    DataFolder data;
    shell::HeadlessHost host{nullptr};
    core::AppState app;

    CommandFixture() {
        app.library = std::make_shared<core::Library>();
        app.live_settings = std::make_shared<core::SettingsSlot>();
        app.live_settings->value = model::default_settings();
        using Table = core::Locked<std::unordered_map<std::string, bool>>;
        app.ndi.loop_flags = std::make_shared<Table>();
        for (core::QzmHandle* h : {&app.qzm_program, &app.qzm_audio}) {
            h->pending_reconfig = std::make_shared<core::Locked<std::optional<core::QzmReconfig>>>();
            h->loop_flags = std::make_shared<Table>();
        }
    }

    Answer call(std::string_view name, std::string args = "{}") { return invoke(app, host, name, std::move(args)); }
    // A call that must answer null.
    void ok(std::string_view name, std::string args) {
        Answer a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.json;
        EXPECT_EQ(a.json, "null") << name;
    }

    model::State& mem() {
        return app.library->state;
    }
    bool state_file_exists() const { return std::filesystem::exists(data.state_file()); }
    model::State stored() {
        std::ifstream in(data.state_file());
        std::stringstream buf;
        buf << in.rdbuf();
        platform::Result<model::State> r = model::deserialize_state(buf.str());
        EXPECT_TRUE(r.ok()) << "state file: " << buf.str();
        return r.ok() ? r.value() : model::State{};
    }
    // Every later save fails with "writing {state file}": its path is taken by a folder.
    std::string break_saves() {
        std::filesystem::remove(data.state_file());
        std::filesystem::create_directories(data.state_file());
        return "writing " + data.state_file();
    }
    void mend_saves() { std::filesystem::remove(data.state_file()); }
};

}  // namespace ruze::test
