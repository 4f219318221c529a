/*
 * Decides what a request gets by checks in a fixed order, the first that applies settling it:
 * origin policy, WebSocket upgrade, method, then path. A file route points into files, which must
 * outlive it unchanged.
 */
#include "routing.h"

namespace quorvel::web {

namespace {

Route answer(unsigned status, std::string text, bool close = false) {
    Route r;
    r.status = status;
    r.text = std::move(text);
    r.close = close;
    return r;
}

Route kind(Route::Kind k) {
    Route r;
    r.kind = k;
    return r;
}

}  // namespace

Route routeRequest(const RequestView& req, const OriginPolicy& policy, const PageFiles& files) {
    // Comes before the upgrade check because browsers let pages of any origin open a WebSocket.
    const std::string why = policy.refusal(req.host, req.origin);
    if (!why.empty()) return answer(403, why, true);

    const std::string_view path = req.target.substr(0, req.target.find('?'));
    if (req.websocket_upgrade) {
        if (path != "/ws") return answer(404, "no WebSocket here", true);
        return kind(Route::Kind::kWebSocket);
    }
    const bool head = req.method == "HEAD";
    if (req.method != "GET" && !head) return answer(405, "only GET");
    if (path == "/ws") return answer(426, "/ws is the page's WebSocket");
    Route r;
    if (path == "/takes.json") {
        r = kind(Route::Kind::kTakes);
    } else if (DownloadRequest d; parseDownload(path, d)) {
        r = kind(Route::Kind::kDownload);
        r.download = std::move(d);
    } else if (const PageFile* f = files.find(path); f != nullptr) {
        r = kind(Route::Kind::kFile);
        r.file = f;
    } else {
        r = answer(404, "not found");
    }
    // Set last, since each branch above may replace r as a whole.
    r.head = head;
    return r;
}

}  // namespace quorvel::web
