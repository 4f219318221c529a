#pragma once

// Where a request goes: a pure function of the request (its method, target,
// Host and Origin, and whether it asks for a WebSocket), the board's names and
// the page's files. The server acts on the answer; what it holds (its
// connections, the pages open) is not the request's and is not looked at here.

#include <optional>
#include <string>
#include <string_view>

#include "origin_policy.h"
#include "page_files.h"
#include "takes.h"

namespace quorvel::web {

// What routing reads of a request.
struct RequestView {
    std::string_view method;  // "GET", "HEAD", ...
    std::string_view target;  // "/index.html?x", as sent
    std::string_view host;    // the Host header, empty when it has none
    std::optional<std::string_view> origin;
    bool websocket_upgrade = false;
};

struct Route {
    enum class Kind {
        kAnswer,     // a plain-text answer: status and text
        kWebSocket,  // the page's WebSocket
        kTakes,      // the list of takes
        kDownload,   // a take or one of its tracks
        kFile,       // one of the page's files
    };
    Kind kind = Kind::kAnswer;
    unsigned status = 200;
    std::string text;
    // The connection closes after the answer (a refused origin, a WebSocket
    // asked for elsewhere); else it stays open when the request asks so.
    bool close = false;
    // Only HEAD and GET get further than a 405; HEAD gets the headers alone.
    bool head = false;
    DownloadRequest download;
    const PageFile* file = nullptr;
};

Route routeRequest(const RequestView& req, const OriginPolicy& policy, const PageFiles& files);

}  // namespace quorvel::web
