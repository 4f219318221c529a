#pragma once

// Who may drive the board through a browser. The protocol has no login, so
// the page offers what the app offers, to whoever reaches the board; but a
// page from elsewhere must not use the engineer's browser to do it:
//   - Origin: a browser names the page that opened a WebSocket or sent a
//     request; it must be this board's own page (http:// and the Host the
//     request was sent to). A request without Origin comes from no web page.
//   - Host: the name the browser used must be one of the board's (an address,
//     localhost, its host name, <host name>.local, or a name given with
//     --allow-host), so that a foreign name pointed at the board's address
//     (DNS rebinding) is refused too, although its Origin matches its Host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::web {

class OriginPolicy {
  public:
    // names: the board's own names besides addresses and localhost (any case).
    explicit OriginPolicy(const std::vector<std::string>& names);

    // Empty when a request with this Host header (and Origin header, if it
    // had one) may pass, else why it is refused.
    std::string refusal(std::string_view host, std::optional<std::string_view> origin) const;

  private:
    bool knownName(const std::string& name) const;

    std::vector<std::string> names_;
};

// The board's names: its host name, its first label and that label in .local
// (lower case).
std::vector<std::string> boardNames();

}  // namespace quorvel::web
