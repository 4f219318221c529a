// Where a request goes, as a function of the request alone.
#include "routing.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvel::web {
namespace {

using Kind = Route::Kind;

// Runs a table of requests through routeRequest with real page files and a real policy, but no
// socket. Several rows differ in a single property, such as the upgrade flag or the origin, so
// that a failing row points at the rule that changed.
TEST(Routing, EachRequestGoesWhereItsMethodTargetAndNamesSay) {
    test::TempDir dir;
    test::writeFile(dir.file("index.html"), "<!doctype html>");
    test::writeFile(dir.file("app.js"), "'use strict';");
    PageFiles files;
    std::string error;
    // The files have to be written before load() reads the directory; without a loaded page the
    // rows for it could not match, hence the ASSERT.
    ASSERT_TRUE(files.load(dir.path(), error)) << error;
    const OriginPolicy policy({"stage-rec.local"});

    // A request as a browser (or another client) sends it.
    const auto request = [](const char* method, const char* target, const char* host,
                            const char* origin = nullptr, bool upgrade = false) {
        RequestView r;
        r.method = method;
        r.target = target;
        r.host = host;
        // With a null origin the field keeps its default, which stands for a request that carried
        // no such header.
        if (origin != nullptr) r.origin = origin;
        r.websocket_upgrade = upgrade;
        return r;
    };
    // A row may hold values that are not compared: the 200 of a file, download, takes or WebSocket
    // row is only a filler, and head counts for files and downloads alone. In contrast, close is
    // compared in every row. It is true for the 403 refusals and for an upgrade on an unknown
    // path, while an ordinary 404, 405 or 426 leaves the connection open.
    struct Case {
        const char* what;
        RequestView req;
        Kind kind;
        unsigned status;  // for an answer
        bool close;
        bool head;
    } cases[] = {
        {"the page", request("GET", "/", "stage-rec.local", "http://stage-rec.local"), Kind::kFile,
         200, false, false},
        {"a file of it, a query ignored", request("GET", "/app.js?v=2", "localhost:8080"),
         Kind::kFile, 200, false, false},
        {"its headers alone", request("HEAD", "/index.html", "192.168.1.20"), Kind::kFile, 200,
         false, true},
        {"no such file", request("GET", "/etc/passwd", "192.168.1.20"), Kind::kAnswer, 404, false,
         false},
        {"the takes", request("GET", "/takes.json", "192.168.1.20"), Kind::kTakes, 200, false,
         false},
        {"a track", request("GET", "/takes/track_2024-01-31_123456_03.wav", "192.168.1.20"),
         Kind::kDownload, 200, false, false},
        {"a take's archive", request("HEAD", "/takes/track_2024-01-31_123456.tar", "192.168.1.20"),
         Kind::kDownload, 200, false, true},
        {"no download by another name", request("GET", "/takes/../x.wav", "192.168.1.20"),
         Kind::kAnswer, 404, false, false},
        {"the WebSocket", request("GET", "/ws", "192.168.1.20", nullptr, true), Kind::kWebSocket,
         200, false, false},
        {"a WebSocket elsewhere", request("GET", "/chat", "192.168.1.20", nullptr, true),
         Kind::kAnswer, 404, true, false},
        {"the WebSocket's path without the upgrade", request("GET", "/ws", "192.168.1.20"),
         Kind::kAnswer, 426, false, false},
        {"only GET and HEAD", request("POST", "/", "192.168.1.20"), Kind::kAnswer, 405, false,
         false},
        {"another site's page", request("GET", "/", "192.168.1.20", "http://evil.example"),
         Kind::kAnswer, 403, true, false},
        {"another site's page, upgrading",
         request("GET", "/ws", "evil.example", "http://evil.example", true), Kind::kAnswer, 403,
         true, false},
        {"a foreign name for the board", request("GET", "/", "evil.example"), Kind::kAnswer, 403,
         true, false},
    };
    for (const Case& c : cases) {
        const Route r = routeRequest(c.req, policy, files);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.close, c.close) << c.what;
        // Only an answer carries its outcome in the status; the text is printed to show which
        // reason was given instead.
        if (c.kind == Kind::kAnswer) {
            EXPECT_EQ(r.status, c.status) << c.what << ": " << r.text;
        }
        if (c.kind == Kind::kFile || c.kind == Kind::kDownload) {
            EXPECT_EQ(r.head, c.head) << c.what;
        }
    }
    // The kind alone would not show which file was picked, so this checks that "/" leads to the
    // same entry as "/index.html".
    EXPECT_EQ(routeRequest(request("GET", "/", "localhost"), policy, files).file,
              files.find("/index.html"));
    // The download's name is the target without its "/takes/" prefix, with the track number and
    // extension kept.
    EXPECT_EQ(routeRequest(request("GET", "/takes/track_2024-01-31_123456_03.wav", "localhost"),
                           policy, files)
                  .download.name,
              "track_2024-01-31_123456_03.wav");
}

}  // namespace
}  // namespace quorvel::web
