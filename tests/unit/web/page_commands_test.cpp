// The page's actions mapped to command words, given the status the service
// sent; the words applied by the service's own dispatcher do what the page
// asked for.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/commands.h"
#include "origin_policy.h"
#include "page_commands.h"
#include "web_support.h"

namespace quorvel::web {
namespace {

using Kind = PageAction::Kind;
using test::ServiceReplies;

struct ActionCase {
    const char* text;
    std::vector<std::string> commands;  // empty with refused: refused
    bool refused = false;
    std::function<void(EngineState&)> before = nullptr;
    // Checked after the commands went through the service's dispatcher.
    std::function<bool(const EngineState&)> after = nullptr;
};

TEST(PageCommands, ActionsBecomeTheServicesCommandWords) {
    const ActionCase cases[] = {
        {"arm 1",
         {"rec_toggle_0"},
         false,
         nullptr,
         [](const EngineState& s) { return s.rec_channelmode[0] == 1; }},
        {"arm 32",
         {"rec_toggle_31"},
         false,
         nullptr,
         [](const EngineState& s) { return s.rec_channelmode[3] == 0x80; }},
        {"record", {"rec_record"}},
        {"rec-stop", {"rec_stop"}},
        {"rec-next", {"rec_skipnext"}},
        {"seek 90",
         {"rec_seek_90"},
         false,
         nullptr,
         [](const EngineState& s) { return s.rec_seek == 90u && s.rec_seek_changed == 1; }},
        {"out-left 3", {"play_L_2"}},
        {"out-right 4",
         {"play_R_3"},
         false,
         nullptr,
         [](const EngineState& s) { return s.play_channel[1] == 3; }},
        {"media-open 2",
         {"play_open_2"},
         false,
         [](EngineState& s) { s.playlistlength = 3; },
         [](const EngineState& s) { return s.playfilenumber == 2 && s.playmode == 10; }},
        {"media-up", {"play_listup"}},
        // Cue: the entry chosen on the page, held at its first sound before it
        // is opened, never the last file played.
        {"media-cue 2",
         {"play_cue", "play_open_2"},
         false,
         [](EngineState& s) {
             s.playlistlength = 3;
             s.playfilenumber = 0;
         },
         [](const EngineState& s) {
             return s.playfilenumber == 2 && s.playmode == 10 && s.cuemode == 1;
         }},
        {"media-cue 1",
         {"play_cue"},
         false,
         [](EngineState& s) {
             s.playlistlength = 3;
             s.playfilenumber = 1;
         },
         [](const EngineState& s) { return s.playfilenumber == 1 && s.playmode == 4; }},
        {"media-cue", {"play_cue"}},
        {"clock 2024 5 6 7 8 9",
         {"connect_2024-05-06_07:08:09"},
         false,
         nullptr,
         [](const EngineState& s) {
             return s.time_sync == 1 && s.year == 2024 && s.month == 5 && s.second == 9;
         }},
        {"shutdown", {"system_quorvel-shutdown"}},
        // The monitor: what to send depends on what the service monitors now.
        {"monitor-pair 1 2",
         {"rec_listen_-1", "listen_L_0", "listen_R_1"},
         false,
         [](EngineState& s) { s.rec_listen = 4; },
         [](const EngineState& s) {
             return s.rec_listen == -1 && s.listen_channel[0] == 0 && s.listen_channel[1] == 1;
         }},
        {"monitor-pair 7 8",
         {},
         false,
         nullptr,  // already so (inputs 6 and 7 from 0)
         [](const EngineState& s) { return s.listen_channel[0] == 6; }},
        {"monitor-mono 5",
         {"rec_listen_4"},
         false,
         nullptr,
         [](const EngineState& s) { return s.rec_listen == 4; }},
        // rec_listen_4 again would turn it off.
        {"monitor-mono 5",
         {},
         false,
         [](EngineState& s) { s.rec_listen = 4; },
         [](const EngineState& s) { return s.rec_listen == 4; }},
        // Refused: out of range, malformed, or the service's own words.
        {"arm 0", {}, true},
        {"arm 33", {}, true},
        {"arm +1", {}, true},
        {"arm 1 2", {}, true},
        {"arm", {}, true},
        {"record now", {}, true},
        {"seek -1", {}, true},
        {"media-cue 1 2", {}, true},
        {"media-open 3", {}, true, [](EngineState& s) { s.playlistlength = 3; }},
        {"clock 2024 13 1 0 0 0", {}, true},
        {"monitor-pair 1", {}, true},
        {"rec_toggle_3", {}, true},
        {"play_stop", {}, true},
        {"", {}, true},
        {"arm  1", {}, true},
    };
    for (const ActionCase& c : cases) {
        ServiceReplies service;
        EngineState& s = service.svc.state;
        if (c.before) c.before(s);
        // The companion's media list length once the paging has shown it.
        const protocol::Status latest = service.next();
        const PageAction a = mapPageAction(c.text, &latest, s.playlistlength);
        if (c.refused) {
            EXPECT_EQ(a.kind, Kind::kRefused) << c.text;
            EXPECT_FALSE(a.why.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(a.kind, Kind::kCommands) << c.text << ": " << a.why;
        EXPECT_EQ(a.commands, c.commands) << c.text;
        for (const std::string& command : a.commands)
            dispatchCommand(service.svc.ctx, command.c_str());
        if (c.after) {
            EXPECT_TRUE(c.after(s)) << c.text;
        }
    }
}

TEST(PageCommands, ListenAndTheLimitsOfAnAction) {
    EXPECT_EQ(mapPageAction("listen on", nullptr, -1).kind, Kind::kListen);
    EXPECT_TRUE(mapPageAction("listen on", nullptr, -1).listen);
    EXPECT_FALSE(mapPageAction("listen off", nullptr, -1).listen);
    // Before the first status the monitor cannot be chosen; a list of unknown
    // length takes any entry.
    EXPECT_EQ(mapPageAction("monitor-mono 3", nullptr, -1).kind, Kind::kRefused);
    EXPECT_EQ(mapPageAction("media-open 200", nullptr, -1).commands,
              std::vector<std::string>{"play_open_200"});
    EXPECT_EQ(mapPageAction(std::string(kMaxActionBytes + 1, 'a'), nullptr, -1).kind,
              Kind::kRefused);
}

TEST(OriginPolicy, OnlyTheBoardsOwnPageByTheBoardsOwnNames) {
    const OriginPolicy policy({"stage-rec", "stage-rec.local"});
    struct Case {
        const char* host;
        const char* origin;  // null: no Origin header
        bool passes;
    } cases[] = {
        {"stage-rec.local", "http://stage-rec.local", true},
        {"Stage-Rec.LOCAL.", "http://stage-rec.local", true},
        {"stage-rec.local:80", "http://stage-rec.local", true},
        {"localhost:8080", "http://localhost:8080", true},
        {"192.168.1.20", "http://192.168.1.20", true},
        {"[fe80::1]:8080", "http://[fe80::1]:8080", true},
        {"192.168.1.20", nullptr, true},  // no page: curl, a script
        // Another page drives the board through the engineer's browser.
        {"192.168.1.20", "http://evil.example", false},
        {"localhost:8080", "http://localhost:8081", false},
        {"stage-rec.local", "https://stage-rec.local", false},
        {"stage-rec.local", "null", false},
        // A foreign name pointed at the board (DNS rebinding): same origin, foreign host.
        {"evil.example", "http://evil.example", false},
        {"evil.example", nullptr, false},
        {"", nullptr, false},
        {"stage-rec.local:99999", nullptr, false},
        {"fe80::1", nullptr, false},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> origin;
        if (c.origin) origin = c.origin;
        EXPECT_EQ(policy.refusal(c.host, origin).empty(), c.passes)
            << c.host << " / " << (c.origin ? c.origin : "(none)");
    }
}

}  // namespace
}  // namespace quorvel::web
