// What a page sends quorvel-web, and the statuses it turns into page messages:
// any action text becomes only command words the service reads as the very
// words they were made from (short, printable), or a refusal; the page's
// messages stay valid JSON strings whatever the names hold; the origin policy
// takes any Host and Origin; the action as a request path is a download of a
// plain name or none. Input: a status datagram's bytes (the first 512),
// then the action, the Host and the Origin, separated by newlines.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "origin_policy.h"
#include "page_commands.h"
#include "page_model.h"
#include "protocol/protocol.h"
#include "takes.h"

namespace {

bool printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

bool noControl(const std::string& json) {
    for (unsigned char c : json)
        if (c < 0x20) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    namespace p = protocol;
    static web::PageModel* model = new web::PageModel;
    static const web::OriginPolicy policy({"board", "board.local"});

    std::uint8_t buf[p::kStatusSize] = {};
    const std::size_t head = size < sizeof buf ? size : sizeof buf;
    std::memcpy(buf, data, head);
    buf[p::kMagicAt] = p::kStatusMagic;
    p::Status s;
    if (p::decodeStatus(buf, sizeof buf, s) != p::DecodeResult::kOk) __builtin_trap();
    // Byte 1 (the echo, which the page ignores) says whether this reply follows the last.
    model->take(s, (buf[p::kEchoAt] & 1) != 0);
    if (!noControl(web::statusMessage(s, 1.0)) || !noControl(model->listMessage()))
        __builtin_trap();

    std::string_view rest(reinterpret_cast<const char*>(data) + head, size - head);
    std::string_view parts[3];
    for (auto& part : parts) {
        const std::size_t nl = rest.find('\n');
        part = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    const web::PageAction a = web::mapPageAction(parts[0], &s, model->media().length());
    if (a.kind == web::PageAction::Kind::kCommands) {
        for (const std::string& c : a.commands)
            if (c.size() > p::kCommandMaxBytes || !printable(c) ||
                p::findCommand(c.c_str()) == nullptr)
                __builtin_trap();
    } else if (a.kind == web::PageAction::Kind::kRefused && a.why.empty()) {
        __builtin_trap();
    } else if (a.kind == web::PageAction::Kind::kPlayTake && !web::isTakePrefix(a.take)) {
        __builtin_trap();
    }
    // The same text as a request path: a download names one plain name of the
    // track folder, never a path out of it.
    web::DownloadRequest d;
    if (web::parseDownload(parts[0], d) &&
        (d.name.find('/') != std::string::npos || d.name.find("..") != std::string::npos ||
         !printable(d.name)))
        __builtin_trap();
    policy.refusal(parts[1], parts[2].empty() ? std::nullopt : std::optional(parts[2]));
    return 0;
}
