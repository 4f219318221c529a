/*
 * Decides whether a browser's request may pass, from its Host and Origin headers alone. Both
 * headers go through one parser into a lower-case host and a port, so that they can be compared as
 * plain values. The host must be an address or a known name, and an Origin, if there is one, must
 * then give the same host and port. The names are normalised once, when the policy is built, and
 * only read after that.
 */
#include "origin_policy.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace quorvel::web {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A Host value (also the part of an Origin after the scheme): a name or an
// IPv4 address, or an IPv6 address in brackets, with an optional port.
struct HostPort {
    std::string host;  // lower case, without brackets or a final dot
    bool ipv6 = false;
    int port = 80;  // the default port of http
};

// "Board.local.:8080" gives host "board.local" and port 8080; "board" keeps port 80.
std::optional<HostPort> parseHostPort(std::string_view v) {
    HostPort hp;
    std::string_view port;
    if (!v.empty() && v[0] == '[') {
        const std::size_t close = v.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = lower(v.substr(1, close - 1));
        hp.ipv6 = true;
        const std::string_view rest = v.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        const std::size_t colon = v.find(':');
        hp.host = lower(v.substr(0, colon));
        if (colon != std::string_view::npos) port = v.substr(colon + 1);
        // A second colon means an IPv6 address without brackets, such as "::1", which cannot be
        // told apart from a port.
        if (port.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (hp.host.empty()) return std::nullopt;
    if (!hp.ipv6 && hp.host.back() == '.') hp.host.pop_back();
    for (char c : hp.host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                        (hp.ipv6 && c == ':');
        if (!ok) return std::nullopt;
    }
    // An empty port, as in "board:", keeps the default.
    if (!port.empty()) {
        // Five digits reach 99999 at most, so n cannot overflow before the range check.
        if (port.size() > 5) return std::nullopt;
        int n = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n == 0 || n > 65535) return std::nullopt;
        hp.port = n;
    }
    return hp;
}

// inet_pton takes IPv4 only as four decimal parts, so "127.1" counts as a name. The 16 bytes hold
// either kind of address.
bool isAddress(const HostPort& hp) {
    unsigned char buf[16];
    return inet_pton(hp.ipv6 ? AF_INET6 : AF_INET, hp.host.c_str(), buf) == 1;
}

}  // namespace

// Names get the same form as a parsed host, or they would never match. Empty ones are dropped, so
// a Host of "." (parsed to an empty host) matches none.
OriginPolicy::OriginPolicy(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        std::string l = lower(n);
        if (!l.empty() && l.back() == '.') l.pop_back();
        if (!l.empty()) names_.push_back(l);
    }
}

bool OriginPolicy::knownName(const std::string& name) const {
    return name == "localhost" || std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::string OriginPolicy::refusal(std::string_view host,
                                  std::optional<std::string_view> origin) const {
    const std::optional<HostPort> h = parseHostPort(host);
    if (!h) return "the request names no valid host";
    if (!isAddress(*h) && !knownName(h->host))
        return "this board does not answer to the name '" + h->host +
               "' (quorvel-web --allow-host NAME adds a name)";
    if (!origin) return "";
    constexpr std::string_view kScheme = "http://";
    // The views taken below point into this copy, so it needs a name of its own. An Origin of
    // "null" or with https fails the scheme test.
    const std::string o = lower(*origin);
    if (o.compare(0, kScheme.size(), kScheme) != 0) return "a page from elsewhere is refused";
    const std::optional<HostPort> from = parseHostPort(std::string_view(o).substr(kScheme.size()));
    if (!from || from->host != h->host || from->port != h->port)
        return "a page from elsewhere is refused";
    return "";
}

std::vector<std::string> boardNames() {
    // The zeroed extra byte ends the name even if gethostname cuts it short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
    // Avahi announces the first label of the host name in .local.
    const std::string n = lower(name);
    // "Desk.example.org" gives "desk", "desk.local" and "desk.example.org"; plain "desk" gives
    // only the first two.
    const std::string label = n.substr(0, n.find('.'));
    std::vector<std::string> out{label, label + ".local"};
    if (n != label) out.push_back(n);
    return out;
}

}  // namespace quorvel::web
