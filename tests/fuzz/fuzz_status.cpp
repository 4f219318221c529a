// Status datagrams as quorvel-ctl takes them from the network: any bytes are
// decoded or refused, and every view of a decoded status (words, JSON, the
// watch view with its held peaks, plain lines, the media list) is built
// without fault. The JSON
// must stay valid whatever the names hold: no raw control characters.
#include <cstdint>
#include <cstring>
#include <string>

#include "format.h"
#include "protocol/media_list.h"
#include "protocol/protocol.h"
#include "watch_view.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    namespace p = protocol;
    static protocol::MediaList* list = new protocol::MediaList;
    static ctl::MeterHold* hold = new ctl::MeterHold;
    static double now_s = 0;
    p::Status s;
    p::decodeStatus(data, size, s);  // mostly the wrong size: refused
    // The same bytes as a datagram of the right size and kind.
    std::uint8_t buf[p::kStatusSize] = {};
    std::memcpy(buf, data, size < sizeof buf ? size : sizeof buf);
    buf[p::kMagicAt] = p::kStatusMagic;
    if (p::decodeStatus(buf, sizeof buf, s) != p::DecodeResult::kOk) __builtin_trap();
    // Whether the reply follows the one before, and the time, from the input.
    list->update(s, size % 2 == 0);
    now_s += static_cast<double>(size % 7) * 0.5;
    hold->update(s, now_s);
    const std::string json = ctl::statusJson(s);
    for (std::size_t i = 0; i + 1 < json.size(); ++i)
        if (static_cast<unsigned char>(json[i]) < 0x20) __builtin_trap();
    ctl::formatStatus(s);
    ctl::recordingJson(s);
    ctl::WatchInfo info;
    info.width = 20 + (size % 200);
    info.height = 5 + (size % 60);
    info.zero_space_seconds = static_cast<int>(size % 30) - 1;
    info.board_year = ctl::yearOfRecording(s.recname);
    info.build_year = 2025;
    ctl::renderPlainLine(s, info);
    ctl::renderWatch(s, *list, info, *hold);
    return 0;
}
