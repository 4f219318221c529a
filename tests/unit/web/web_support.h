#pragma once

// What the companion's tests share: status replies made by the service's own
// reply builder from a service's state, and the value of one key in a page
// message.

#include <mpg123.h>

#include <cstring>
#include <string>

#include "control/status_reply.h"
#include "protocol/protocol.h"
#include "support/fixture.h"

namespace quorvel::web::test {

// The service's state and its reply builder, which pages the media list on
// with every reply, as the control loop's replies do.
struct ServiceReplies {
    ServiceReplies() { mpg123_init(); }

    protocol::Status next() {
        if (!reply) reply = std::make_unique<StatusReply>(svc.ctx);
        std::uint8_t buf[kStatusBytes];
        std::memset(buf, 0, sizeof buf);
        reply->build(buf);
        protocol::Status s;
        protocol::decodeStatus(buf, sizeof buf, s);
        return s;
    }

    quorvel::test::Service svc;
    std::unique_ptr<StatusReply> reply;
};

// The raw text of key's value in a JSON object text (a number, a string, an
// array or an object, as written), or "<missing>".
inline std::string field(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const std::size_t at = json.find(k);
    if (at == std::string::npos) return "<missing>";
    std::size_t i = at + k.size();
    const std::size_t start = i;
    int depth = 0;
    bool in_string = false;
    for (; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}') {
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0)
            break;
    }
    return json.substr(start, i - start);
}

}  // namespace quorvel::web::test
