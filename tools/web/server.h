#pragma once

// The companion's one event loop: the HTTP server of the page and its
// WebSockets, the link to the service's status port and its monitor stream.
// Everything runs on one thread, so nothing here takes a lock.

#include <cstddef>
#include <cstdint>
#include <string>

#include "origin_policy.h"
#include "page_files.h"

namespace quorvel::web {

struct ServerOptions {
    std::string listen;  // an address; empty: every address (IPv6 and IPv4)
    std::uint16_t port = 80;
    std::string board = "127.0.0.1";  // the service's address (IPv4)
    std::uint16_t control_port = 0;
    std::uint16_t stream_port = 0;
    // The track folder the takes are listed and downloaded from (read-only).
    std::string tracks_dir = "/mnt/hdd/tracks";

    // Limits that keep a flood away from the service and the app: open
    // connections (beyond them a request gets 503), pages at once, the
    // largest message a page may send (a larger one closes its WebSocket
    // with 1009, message too big), commands of one page waiting to go to the
    // service. Each address has a share of the connections and the pages, so
    // that one machine cannot take them all from another.
    std::size_t max_connections = 64;
    std::size_t max_pages = 16;
    std::size_t max_connections_per_address = 16;
    std::size_t max_pages_per_address = 4;
    std::size_t max_message_bytes = 1024;
    std::size_t max_queued_commands = 16;
};

// Serves until the process is stopped; returns 1 (after saying why on
// standard error) when it cannot start.
int runServer(const ServerOptions& options, const PageFiles& files, const OriginPolicy& policy);

}  // namespace quorvel::web
