#include "server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>  // before Asio 1.74, whose awaitable.hpp uses std::exchange unincluded

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "page_commands.h"
#include "page_model.h"
#include "protocol/client.h"
#include "protocol/effects.h"
#include "protocol/journal.h"
#include "routing.h"
#include "takes.h"

namespace quorvel::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace p = protocol;

namespace {

// The service keeps a local client's place for a while after its last
// datagram; a poll now and then keeps it while a page is open.
constexpr auto kPollEvery = std::chrono::milliseconds(p::kKeepPlaceMs);
// Commands go out one per tick, about one turn of the service's loop (a
// 100 ms sleep, then every datagram waiting, up to 32 a port): so the effect
// of each shows in a status of its own, by which it is judged, and the pages'
// commands take their turns instead of arriving together.
constexpr auto kTick = 100ms;
// The monitor stream stops after a few blocks without a "p".
constexpr auto kStreamKeepAlive = std::chrono::milliseconds(p::kStreamKeepAliveMs);
// No status for this long (five replies missed): the page is told the
// service does not answer, and its controls and meters grey out.
constexpr auto kSilentAfter = 1s;
// A command's effect shows in the first reply of a later turn of the service's
// loop (as quorvel-ctl judges it): one that comes at least this long after the
// command and after the reply before it.
constexpr auto kTurnGap = 50ms;
// A request must arrive whole within this time (a slow sender is dropped).
constexpr auto kRequestTimeout = 10s;
// What a page may have waiting to be sent to it before it counts as gone.
constexpr std::size_t kMaxQueuedToPage = 64;
// Monitor blocks are dropped for a page that lags this far behind.
constexpr std::size_t kMaxQueuedAudio = 8;
// Requests refused at once, beyond which more are closed without an answer.
constexpr std::size_t kMaxRefusals = 256;
constexpr unsigned kHeaderLimit = 8192;
constexpr unsigned kBodyLimit = 4096;
constexpr char kServerName[] = "quorvel-web";

// Shared and const, so one text or audio block can wait in the queues of several pages without
// being copied, and no session can alter what another is still writing.
struct Message {
    std::string data;
    bool binary = false;
};
using MessagePtr = std::shared_ptr<const Message>;

MessagePtr textMessage(std::string s) {
    return std::make_shared<const Message>(Message{std::move(s), false});
}

// What a client does at any time (closing its connection, going quiet until
// it times out, sending what is no request) and the companion's own closing
// of a connection: reported, but only at debug level.
bool expected(const error_code& ec) {
    static const auto& http_errors = make_error_code(http::error::end_of_stream).category();
    static const auto& websocket_errors = make_error_code(websocket::error::closed).category();
    return ec == net::error::operation_aborted || ec == net::error::eof ||
           ec == net::error::connection_reset || ec == net::error::connection_refused ||
           ec == net::error::broken_pipe || ec == net::error::timed_out ||
           ec == beast::error::timeout || ec.category() == http_errors ||
           ec.category() == websocket_errors;
}

// Reports a failed operation, once, with its name.
void fail(const error_code& ec, const char* what) {
    say(expected(ec) ? Priority::kDebug : Priority::kWarning, "quorvel-web: %s: %s\n", what,
        ec.message().c_str());
}

// Wall-clock time, since the page has to compare it with its own clock. Intervals in this program
// use the steady Clock, which a change of the system time does not disturb.
double epochMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

class PageSession;

// What the sessions share: the count of connections, the pages, and the
// link to the service.
class Hub {
  public:
    Hub(net::io_context& io, const ServerOptions& o) : io_(io), o_(o), tick_(io) {}

    bool connect(std::string& error);

    // Connections of any kind, counted by Slot, in all and per address.
    std::size_t connections = 0;
    std::size_t refusals = 0;
    std::size_t page_slots = 0;
    std::map<net::ip::address, std::size_t> connections_of;
    std::map<net::ip::address, std::size_t> pages_of;

    const ServerOptions& options() const { return o_; }
    bool roomForConnection(const net::ip::address& from) const {
        return connections < o_.max_connections &&
               count(connections_of, from) < o_.max_connections_per_address;
    }
    bool roomForPage(const net::ip::address& from) const {
        return page_slots < o_.max_pages && count(pages_of, from) < o_.max_pages_per_address;
    }

    void join(PageSession* page);
    void leave(PageSession* page);
    void fromPage(PageSession& page, const std::string& text);

  private:
    static std::size_t count(const std::map<net::ip::address, std::size_t>& m,
                             const net::ip::address& a) {
        const auto it = m.find(a);
        return it == m.end() ? 0 : it->second;
    }
    void receiveStatus();
    void receiveStream();
    void tick();
    // The next command for the service: the companion's own first, then one
    // of each page with commands waiting in turn.
    struct Queued;
    bool nextCommand(Queued& out);
    void startTicking();
    void sendToPages(const MessagePtr& m, bool listeners_only);
    void refuse(PageSession& page, const std::string& text, const std::string& why);
    bool anyListener() const;

    // Declared ahead of the sockets and the timer because their initialisers use it.
    net::io_context& io_;
    const ServerOptions& o_;
    udp::socket control_{io_};
    udp::socket stream_{io_};
    net::steady_timer tick_;
    bool ticking_ = false;

    void judge(const p::Status& s, Clock::time_point now, Clock::time_point previous);
    void stepToTake(const p::Status& s, Clock::time_point now, Clock::time_point previous);

    std::set<PageSession*> pages_;
    PageModel model_;
    // The companion's own commands for the service (its polls, the steps to a
    // take), in order, each with the page that asked (null for none); the
    // pages' own wait in their queues (PageSession::commands), and the pages
    // with commands waiting take their turns.
    struct Queued {
        std::string text;
        PageSession* page;
        bool to_take = false;  // a step of take_
    };
    std::deque<Queued> queue_;
    std::deque<PageSession*> in_turn_;
    // Commands sent whose effect the status is yet to show, with the status
    // before: a command the service ignored under one of its rules is
    // explained to its page, by the rules quorvel-ctl send applies.
    struct Sent {
        std::string text;
        PageSession* page;
        p::Status before;
        Clock::time_point at;
    };
    std::deque<Sent> sent_;
    // A take a page asked to play: the service's selection is stepped through
    // its list (in the order of the names, which is that of their times) one
    // command at a time, each once the status shows the one before, and the
    // take is played once the status names it.
    struct TakeGoal {
        std::string name;
        PageSession* page;
        int steps_left;
        bool waiting = false;  // a step is queued or its effect not seen yet
        Clock::time_point sent{};
        int stepped_from = -1;  // the selection before the last step
    };
    std::optional<TakeGoal> take_;
    Clock::time_point last_sent_{};
    Clock::time_point last_status_{};
    Clock::time_point last_keepalive_{};
    Clock::time_point pages_since_{};  // when the first of the open pages came
    bool streaming_ = false;           // the monitor stream is asked for
    // Makes the "not answering" message go out once per silence instead of on every tick; the next
    // good status that finds a page open clears it.
    bool told_silent_ = false;

    // One byte more than a full datagram, so an oversized one shows up as a larger count instead
    // of being cut to exactly the right length.
    std::uint8_t status_buf_[p::kStatusSize + 1] = {};
    std::uint8_t stream_buf_[p::kStreamDatagramBytes + 1] = {};
};

// Counts a connection for as long as it lives.
class Slot {
  public:
    explicit Slot(std::size_t& count) : count_(count) { ++count_; }
    ~Slot() { --count_; }
    // A copy would count down a second time for a single count up, and the unsigned counter could
    // wrap below zero.
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    std::size_t& count_;
};

// Counts a connection of one address for as long as it lives.
class AddressSlot {
  public:
    AddressSlot(std::map<net::ip::address, std::size_t>& counts, net::ip::address address)
        : counts_(counts), address_(std::move(address)) {
        ++counts_[address_];
    }
    ~AddressSlot() {
        if (--counts_[address_] == 0) counts_.erase(address_);
    }
    AddressSlot(const AddressSlot&) = delete;
    AddressSlot& operator=(const AddressSlot&) = delete;

  private:
    std::map<net::ip::address, std::size_t>& counts_;
    net::ip::address address_;
};

// The address a connection comes from (unspecified when it is gone already).
net::ip::address peerAddress(const tcp::socket& socket) {
    error_code ec;
    const tcp::endpoint ep = socket.remote_endpoint(ec);
    if (ec) return {};
    net::ip::address a = ep.address();
    // An IPv4 client on the IPv6 socket of every address is the same machine
    // as on the IPv4 one.
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    return a;
}

void setPageHeaders(http::response<http::string_body>& res) {
    res.set(http::field::server, kServerName);
    // A browser may store the files but has to ask again before using them, so it does not keep
    // showing an old page after the program is restarted with new files.
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    // The page may not be framed by another (a tap there would reach the board).
    res.set(http::field::x_frame_options, "DENY");
    // Inline scripts and styles are blocked by this policy too, so the page must keep them in
    // files of their own. Images may also be embedded as data: URLs.
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    res.set("Referrer-Policy", "no-referrer");
}

http::response<http::string_body> plainResponse(http::status status, unsigned version,
                                                bool keep_alive, const std::string& text) {
    http::response<http::string_body> res{status, version};
    setPageHeaders(res);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(keep_alive);
    res.body() = text + "\n";
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    res.prepare_payload();
    return res;
}

// A page's WebSocket at /ws: statuses and the media list go out as text, the
// monitor stream as binary blocks; the page sends its actions as text.
class PageSession : public std::enable_shared_from_this<PageSession> {
  public:
    PageSession(tcp::socket socket, Hub& hub, const net::ip::address& from)
        : ws_(std::move(socket)),
          hub_(hub),
          slot_(hub.connections),
          page_(hub.page_slots),
          address_slot_(hub.connections_of, from),
          address_page_(hub.pages_of, from) {}
    ~PageSession() {
        if (joined_) hub_.leave(this);
    }

    void accept(const http::request<http::string_body>& req) {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = kRequestTimeout;
        // Pings after 10 s without traffic from the page, dropped after 20 s.
        t.idle_timeout = 20s;
        t.keep_alive_pings = true;
        ws_.set_option(t);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
        ws_.read_message_max(hub_.options().max_message_bytes);
        ws_.async_accept(req, [self = shared_from_this()](error_code ec) {
            if (ec) return fail(ec, "accept a page's WebSocket");
            self->joined_ = true;
            self->hub_.join(self.get());
            self->read();
        });
    }

    void send(const MessagePtr& m) {
        if (closed_) return;
        // Messages of both kinds count here. With eight waiting, a new audio block is skipped
        // while texts still queue up, so a slow link costs sound before it costs state.
        if (m->binary && queue_.size() >= kMaxQueuedAudio) return;
        if (queue_.size() >= kMaxQueuedToPage) {
            // A page that takes nothing for this long is gone or stuck.
            close();
            return;
        }
        queue_.push_back(m);
        // The front message stays queued while it is being written, so a size of 1 after the push
        // means no write is running. Starting another beside a running one would break Beast's
        // rule of one write at a time.
        if (queue_.size() == 1) write();
    }

    bool listening = false;
    // This page's commands waiting to go to the service, in order.
    std::deque<std::string> commands;

  private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
            // message_too_big: Beast has closed the WebSocket with 1009.
            if (ec) return fail(ec, "read from a page");
            const std::string text = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            if (self->ws_.got_text())
                self->hub_.fromPage(*self, text);
            else
                self->send(textMessage(refusedMessage("", "binary messages are not actions")));
            self->read();
        });
    }

    void write() {
        ws_.binary(queue_.front()->binary);
        ws_.async_write(net::buffer(queue_.front()->data),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec) {
                                self->closed_ = true;
                                return fail(ec, "write to a page");
                            }
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->write();
                        });
    }

    void close() {
        closed_ = true;
        error_code ignored;
        // Closes the TCP socket without a WebSocket close frame, since a page that accepts no data
        // would not take that either. Pending operations then end with errors and release the
        // session later, not inside this call.
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<MessagePtr> queue_;
    Hub& hub_;
    Slot slot_;
    Slot page_;
    AddressSlot address_slot_;
    AddressSlot address_page_;
    bool joined_ = false;
    bool closed_ = false;
};

// A take or one of its tracks, streamed from the disk as the connection takes
// it, then the connection is closed.
class Download : public std::enable_shared_from_this<Download> {
  public:
    Download(beast::tcp_stream stream, Hub& hub, std::unique_ptr<TakeDownload> take,
             unsigned version, bool head)
        : stream_(std::move(stream)), take_(std::move(take)), slot_(hub.connections) {
        res_.version(version);
        res_.result(http::status::ok);
        res_.set(http::field::server, kServerName);
        res_.set(http::field::content_type, take_->contentType());
        res_.set(http::field::content_disposition,
                 "attachment; filename=\"" + take_->fileName() + "\"");
        res_.set("X-Content-Type-Options", "nosniff");
        res_.keep_alive(false);
        res_.content_length(take_->size());
        head_ = head;
    }

    void run() {
        stream_.expires_after(kRequestTimeout);
        http::async_write_header(stream_, serializer_,
                                 [self = shared_from_this()](error_code ec, std::size_t) {
                                     if (ec) return fail(ec, "send a download's header");
                                     if (self->head_) return self->close();
                                     self->next();
                                 });
    }

  private:
    void next() {
        const std::size_t n = take_->read(buffer_, sizeof buffer_);
        res_.body().data = n > 0 ? buffer_ : nullptr;
        res_.body().size = n;
        res_.body().more = !take_->done();
        // A page that takes nothing for this long is gone.
        stream_.expires_after(kRequestTimeout);
        http::async_write(stream_, serializer_,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec == http::error::need_buffer) ec = {};
                              if (ec) return fail(ec, "send a download");
                              if (self->serializer_.is_done()) return self->close();
                              self->next();
                          });
    }

    void close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    std::unique_ptr<TakeDownload> take_;
    http::response<http::buffer_body> res_;
    http::response_serializer<http::buffer_body> serializer_{res_};
    std::uint8_t buffer_[64 * 1024];
    Slot slot_;
    bool head_ = false;
};

// One connection's HTTP requests: the page's files, or the upgrade to /ws.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket socket, Hub& hub, const PageFiles& files, const OriginPolicy& policy,
                const net::ip::address& from)
        : stream_(std::move(socket)),
          hub_(hub),
          files_(files),
          policy_(policy),
          from_(from),
          slot_(hub.connections),
          address_slot_(hub.connections_of, from) {}

    void run() { read(); }

  private:
    void read() {
        // A parser serves a single message, so each request on a kept-alive connection gets a new
        // one. The buffer is kept, as it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        // This also limits how long a kept-alive connection may sit idle between requests: after
        // ten seconds the read ends with a timeout and the session goes without an answer.
        stream_.expires_after(kRequestTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(error_code ec) {
        if (ec) fail(ec, "read a request");
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset ||
            ec == net::error::eof)
            return;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return reply(plainResponse(http::status::request_header_fields_too_large, 11, false,
                                       "request header too large"));
        if (ec == http::error::body_limit)
            return reply(plainResponse(http::status::payload_too_large, 11, false,
                                       "request body too large"));
        if (ec)
            return reply(plainResponse(http::status::bad_request, 11, false,
                                       "bad request: " + ec.message()));
        handle(parser_->release());
    }

    void handle(const http::request<http::string_body>& req) {
        const unsigned v = req.version();
        const bool keep = req.keep_alive();
        RequestView view;
        view.method = std::string_view(req.method_string().data(), req.method_string().size());
        view.target = std::string_view(req.target().data(), req.target().size());
        const auto host = req[http::field::host];
        view.host = std::string_view(host.data(), host.size());
        if (auto it = req.find(http::field::origin); it != req.end())
            view.origin = std::string_view(it->value().data(), it->value().size());
        view.websocket_upgrade = websocket::is_upgrade(req);
        const Route route = routeRequest(view, policy_, files_);

        switch (route.kind) {
            case Route::Kind::kAnswer: {
                auto res = plainResponse(static_cast<http::status>(route.status), v,
                                         keep && !route.close, route.text);
                if (route.status == 405) res.set(http::field::allow, "GET, HEAD");
                return reply(std::move(res));
            }
            case Route::Kind::kWebSocket:
                if (!hub_.roomForPage(from_))
                    return reply(plainResponse(http::status::service_unavailable, v, false,
                                               "too many pages are open"));
                stream_.expires_never();
                std::make_shared<PageSession>(stream_.release_socket(), hub_, from_)->accept(req);
                return;
            case Route::Kind::kTakes: {
                // The takes on the disk, and their downloads.
                auto res = plainResponse(http::status::ok, v, keep, "");
                res.set(http::field::content_type, "application/json");
                res.body() = takesJson(listTakes(hub_.options().tracks_dir));
                res.prepare_payload();
                return reply(std::move(res));
            }
            case Route::Kind::kDownload: {
                std::string error;
                auto take = TakeDownload::open(hub_.options().tracks_dir, route.download, error);
                if (!take) return reply(plainResponse(http::status::not_found, v, keep, error));
                stream_.expires_never();
                std::make_shared<Download>(std::move(stream_), hub_, std::move(take), v, route.head)
                    ->run();
                return;
            }
            case Route::Kind::kFile: {
                const PageFile& f = *route.file;
                http::response<http::string_body> res{http::status::ok, v};
                setPageHeaders(res);
                res.set(http::field::content_type, f.type);
                res.keep_alive(keep);
                res.body() = route.head ? std::string() : f.body;
                res.prepare_payload();
                if (route.head) res.content_length(f.body.size());
                return reply(std::move(res));
            }
        }
    }

    void reply(http::response<http::string_body> res) {
        res_ = std::make_shared<http::response<http::string_body>>(std::move(res));
        stream_.expires_after(kRequestTimeout);
        http::async_write(stream_, *res_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return fail(ec, "write a response");
            if (self->res_->need_eof()) {
                error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<http::response<http::string_body>> res_;
    Hub& hub_;
    const PageFiles& files_;
    const OriginPolicy& policy_;
    net::ip::address from_;
    Slot slot_;
    AddressSlot address_slot_;
};

// A connection beyond the limit: one fixed answer, then closed.
class Refusal : public std::enable_shared_from_this<Refusal> {
  public:
    Refusal(tcp::socket socket, Hub& hub) : stream_(std::move(socket)), slot_(hub.refusals) {}
    void run() {
        stream_.expires_after(2s);
        net::async_write(stream_, net::buffer(kText),
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             if (ec) fail(ec, "refuse a connection");
                             error_code ignored;
                             self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                         });
    }

  private:
    // Content-Length is written by hand and must match the text: 20 characters and the newline
    // make 21. Being static, the bytes outlast the asynchronous write.
    static constexpr std::string_view kText =
        "HTTP/1.1 503 Service Unavailable\r\nServer: quorvel-web\r\nContent-Type: text/plain\r\n"
        "Content-Length: 21\r\nConnection: close\r\n\r\ntoo many connections\n";
    beast::tcp_stream stream_;
    Slot slot_;
};

bool Hub::connect(std::string& error) {
    error_code ec;
    udp::resolver resolver(io_);
    // Only the address is wanted, so the service name is left empty and the ports come from the
    // options. The lookup is limited to IPv4 because the sockets are opened as IPv4.
    const auto found = resolver.resolve(udp::v4(), o_.board, "", ec);
    if (ec || found.empty()) {
        error = "cannot resolve the service's host " + o_.board + ": " + ec.message();
        return false;
    }
    const net::ip::address address = found.begin()->endpoint().address();
    // A connected UDP socket receives only from this address and port, and its sends need no
    // destination. It can also report a closed port as an error.
    for (auto [socket, port] :
         {std::pair{&control_, o_.control_port}, {&stream_, o_.stream_port}}) {
        socket->open(udp::v4(), ec);
        if (!ec) socket->connect(udp::endpoint(address, port), ec);
        if (ec) {
            error = "cannot open a socket to " + o_.board + ":" + std::to_string(port) + ": " +
                    ec.message();
            return false;
        }
    }
    receiveStatus();
    receiveStream();
    return true;
}

void Hub::receiveStatus() {
    control_.async_receive(net::buffer(status_buf_), [this](error_code ec, std::size_t n) {
        // connection_refused: nothing listens on the port (yet); the next
        // poll tries again.
        if (ec) fail(ec, "receive a status");
        p::Status s;
        const auto from =
            o_.control_port == p::kLocalPort ? p::ReplyPort::kLocal : p::ReplyPort::kControl;
        if (!ec && p::decodeStatus(status_buf_, n, s, from) == p::DecodeResult::kOk) {
            // The local status port gives this companion every reply; a
            // pause longer than between two replies may hide one.
            const auto now = Clock::now();
            const bool continuous = model_.hasStatus() &&
                                    now - last_status_ < std::chrono::milliseconds(p::kReplyGapMs);
            judge(s, now, last_status_);
            stepToTake(s, now, last_status_);
            last_status_ = now;
            const bool list_changed = model_.take(s, continuous);
            if (!pages_.empty()) {
                if (told_silent_) {
                    told_silent_ = false;
                    sendToPages(textMessage(linkMessage(true)), false);
                }
                sendToPages(textMessage(statusMessage(s, epochMs())), false);
                if (list_changed) sendToPages(textMessage(model_.listMessage()), false);
            }
        }
        if (ec != net::error::operation_aborted) receiveStatus();
    });
}

void Hub::judge(const p::Status& s, Clock::time_point now, Clock::time_point previous) {
    if (sent_.empty()) return;
    const Sent& c = sent_.front();
    if (now - c.at < kTurnGap || now - previous < kTurnGap) return;
    if (const auto why = p::ignoredBecause(c.text, c.before, s); why && pages_.count(c.page))
        c.page->send(textMessage(ignoredMessage(c.text, *why)));
    sent_.pop_front();
}

void Hub::stepToTake(const p::Status& s, Clock::time_point now, Clock::time_point previous) {
    if (!take_) return;
    TakeGoal& g = *take_;
    if (g.waiting &&
        (g.sent == Clock::time_point{} || now - g.sent < kTurnGap || now - previous < kTurnGap))
        return;
    g.waiting = false;
    auto tell = [&](const std::string& why) {
        if (pages_.count(g.page)) refuse(*g.page, "take-play " + g.name, why);
        take_.reset();
    };
    if (s.recmode == p::kRecRecording)
        return tell(
            std::string("another recording cannot be selected while a recording is "
                        "running (rec_stop ends it)"));
    const bool here = s.recname == g.name;
    // A step that moved nothing: the list ends before the take is reached.
    if (!here && (s.recfilenumber == g.stepped_from || g.steps_left-- <= 0))
        return tell("the service does not list " + g.name + " (yet)");
    if (here) {
        // Judged like any command: the page hears why when it is ignored.
        queue_.push_back({p::kRecPlay, g.page, true});
        take_.reset();
    } else {
        queue_.push_back({g.name > s.recname ? p::kRecSkipNext : p::kRecSkipPrev, nullptr, true});
        g.stepped_from = s.recfilenumber;
        g.waiting = true;
        g.sent = {};
    }
    startTicking();
}

void Hub::receiveStream() {
    stream_.async_receive(net::buffer(stream_buf_), [this](error_code ec, std::size_t n) {
        if (ec) fail(ec, "receive the monitor stream");
        if (!ec && n == p::kStreamDatagramBytes && streaming_) {
            auto m = std::make_shared<Message>();
            m->data.assign(reinterpret_cast<const char*>(stream_buf_), n);
            m->binary = true;
            sendToPages(m, true);
        }
        if (ec != net::error::operation_aborted) receiveStream();
    });
}

void Hub::sendToPages(const MessagePtr& m, bool listeners_only) {
    // A page may close (and leave) while it is sent to: walk a copy.
    const std::vector<PageSession*> pages(pages_.begin(), pages_.end());
    for (PageSession* page : pages)
        if (!listeners_only || page->listening) page->send(m);
}

bool Hub::anyListener() const {
    for (const PageSession* page : pages_)
        if (page->listening) return true;
    return false;
}

void Hub::join(PageSession* page) {
    // After a quiet spell the list the model holds may be out of date; the
    // paging delivers it anew.
    if (pages_.empty()) {
        if (Clock::now() - last_status_ > kSilentAfter) model_ = PageModel();
        pages_since_ = Clock::now();
    }
    pages_.insert(page);
    page->send(textMessage(helloMessage(kMaxActionBytes)));
    if (model_.hasStatus() && Clock::now() - last_status_ < kSilentAfter)
        page->send(textMessage(statusMessage(model_.status(), epochMs())));
    page->send(textMessage(model_.listMessage()));
    // The first datagram gives the companion its place on the status port.
    if (queue_.empty()) queue_.push_back({p::kPollText, nullptr});
    startTicking();
}

void Hub::leave(PageSession* page) {
    pages_.erase(page);
    std::erase(in_turn_, page);
    if (take_ && take_->page == page) take_.reset();
    for (Queued& q : queue_)
        if (q.page == page) q.page = nullptr;
    for (Sent& c : sent_)
        if (c.page == page) c.page = nullptr;
}

void Hub::refuse(PageSession& page, const std::string& text, const std::string& why) {
    page.send(textMessage(refusedMessage(text, why)));
}

void Hub::fromPage(PageSession& page, const std::string& text) {
    const PageAction a = mapPageAction(text, model_.hasStatus() ? &model_.status() : nullptr,
                                       model_.media().length());
    switch (a.kind) {
        case PageAction::Kind::kRefused:
            return refuse(page, text, a.why);
        case PageAction::Kind::kListen:
            page.listening = a.listen;
            page.send(textMessage(listenMessage(a.listen)));
            startTicking();
            return;
        case PageAction::Kind::kPlayTake:
            if (told_silent_) break;
            // The service lists at most 256 recordings.
            take_ = TakeGoal{a.take, &page, p::kRecListEntries, false, {}, -1};
            if (model_.hasStatus()) stepToTake(model_.status(), Clock::now(), Clock::time_point{});
            return;
        case PageAction::Kind::kCommands:
            break;
    }
    // A silent service takes nothing: the page hears why, as quorvel-ctl says it.
    if (told_silent_ && (!a.commands.empty() || a.kind == PageAction::Kind::kPlayTake))
        return refuse(
            page, text,
            p::noAnswer(
                o_.board + ":" + std::to_string(o_.control_port),
                static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kSilentAfter).count())));
    // A new seek replaces one still waiting: only the last position counts.
    std::deque<std::string>& queue = page.commands;
    for (const std::string& c : a.commands)
        if (c.rfind(p::kRecSeek, 0) == 0)
            std::erase_if(queue, [](const std::string& q) { return q.rfind(p::kRecSeek, 0) == 0; });
    // Each page waits only for its own commands: one that sends many fills
    // its own queue, and the others' go out in their turns.
    if (queue.size() + a.commands.size() > o_.max_queued_commands)
        return refuse(page, text, "the service is busy: too many commands are waiting");
    if (queue.empty() && !a.commands.empty()) in_turn_.push_back(&page);
    queue.insert(queue.end(), a.commands.begin(), a.commands.end());
    startTicking();
}

bool Hub::nextCommand(Queued& out) {
    if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }
    if (in_turn_.empty()) return false;
    PageSession* page = in_turn_.front();
    in_turn_.pop_front();
    out = {std::move(page->commands.front()), page};
    page->commands.pop_front();
    if (!page->commands.empty()) in_turn_.push_back(page);
    return true;
}

// The flag keeps a second chain of timers from starting beside the first, which would double the
// sending rate. When idle, the first tick runs at once, so a command does not wait 100 ms.
void Hub::startTicking() {
    if (ticking_) return;
    ticking_ = true;
    tick();
}

void Hub::tick() {
    const auto now = Clock::now();
    error_code ec;
    if (Queued q; nextCommand(q)) {
        control_.send(net::buffer(q.text), 0, ec);
        if (ec) fail(ec, "send a command");
        last_sent_ = now;
        if (q.to_take && take_) take_->sent = now;
        if (q.page != nullptr && model_.hasStatus()) {
            // Only the last few matter: the replies judge them one by one.
            if (sent_.size() >= o_.max_queued_commands) sent_.pop_front();
            sent_.push_back({q.text, q.page, model_.status(), now});
        }
    } else if (!pages_.empty() && now - last_sent_ >= kPollEvery) {
        control_.send(net::buffer(std::string_view(p::kPollText)), 0, ec);
        if (ec) fail(ec, "ask for a status");
        last_sent_ = now;
    }

    const bool listen = anyListener();
    if (listen && now - last_keepalive_ >= kStreamKeepAlive) {
        const char start = p::kStreamStart;
        stream_.send(net::buffer(&start, 1), 0, ec);
        if (ec) fail(ec, "ask for the monitor stream");
        last_keepalive_ = now;
    } else if (!listen && streaming_) {
        const char stop = p::kStreamStop;
        stream_.send(net::buffer(&stop, 1), 0, ec);
        if (ec) fail(ec, "stop the monitor stream");
    }
    streaming_ = listen;

    if (!pages_.empty() && !told_silent_ &&
        now - std::max(last_status_, pages_since_) > kSilentAfter) {
        told_silent_ = true;
        sendToPages(textMessage(linkMessage(false)), false);
    }

    // Idle (no page, nothing to send): no timer runs at all.
    if (pages_.empty() && queue_.empty() && in_turn_.empty() && !streaming_) {
        ticking_ = false;
        return;
    }
    tick_.expires_after(kTick);
    tick_.async_wait([this](error_code waited) {
        if (waited) return fail(waited, "wait for the next tick");
        tick();
    });
}

class Listener {
  public:
    Listener(net::io_context& io, Hub& hub, const PageFiles& files, const OriginPolicy& policy)
        : io_(io), hub_(hub), files_(files), policy_(policy), acceptor_(io), retry_(io) {}

    bool listen(const ServerOptions& o, std::string& error) {
        error_code ec;
        std::vector<tcp::endpoint> tries;
        // The IPv6 endpoint is tried first because it can serve both families; the IPv4 one is the
        // fallback for a host without IPv6.
        if (o.listen.empty()) {
            tries = {tcp::endpoint(tcp::v6(), o.port), tcp::endpoint(tcp::v4(), o.port)};
        } else {
            const auto address = net::ip::make_address(o.listen, ec);
            if (ec) {
                error = "--listen takes an IPv4 or IPv6 address, not '" + o.listen + "'";
                return false;
            }
            tries = {tcp::endpoint(address, o.port)};
        }
        for (const tcp::endpoint& ep : tries) {
            ec = {};
            acceptor_.close(ec);
            acceptor_.open(ep.protocol(), ec);
            if (ec) continue;
            // Lets the program bind its port again right after a restart, while old connections
            // still linger in the system.
            acceptor_.set_option(net::socket_base::reuse_address(true), ec);
            // Every address: one IPv6 socket takes IPv4 connections too.
            if (o.listen.empty() && ep.protocol() == tcp::v6())
                acceptor_.set_option(net::ip::v6_only(false), ec);
            // A socket option that could not be set does not count as a failure; only the outcome
            // of bind and listen decides.
            ec = {};
            acceptor_.bind(ep, ec);
            if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
            if (!ec) break;
        }
        // Still set only if every endpoint failed, and then it holds the error of the last one
        // tried.
        if (ec) {
            error = "cannot listen on " + (o.listen.empty() ? std::string("port") : o.listen) +
                    " " + std::to_string(o.port) + ": " + ec.message();
            return false;
        }
        accept();
        return true;
    }

  private:
    void accept() {
        acceptor_.async_accept(io_, [this](error_code ec, tcp::socket socket) {
            if (ec) {
                fail(ec, "accept a connection");
                // Out of descriptors, for one: wait a little instead of spinning.
                retry_.expires_after(200ms);
                retry_.async_wait([this](error_code) { accept(); });
                return;
            }
            const net::ip::address from = peerAddress(socket);
            if (hub_.roomForConnection(from))
                std::make_shared<HttpSession>(std::move(socket), hub_, files_, policy_, from)
                    ->run();
            else if (hub_.refusals < kMaxRefusals)
                std::make_shared<Refusal>(std::move(socket), hub_)->run();
            accept();
        });
    }

    net::io_context& io_;
    Hub& hub_;
    const PageFiles& files_;
    const OriginPolicy& policy_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
};

}  // namespace

int runServer(const ServerOptions& options, const PageFiles& files, const OriginPolicy& policy) {
    net::io_context io(1);
    Hub hub(io, options);
    Listener listener(io, hub, files, policy);
    std::string error;
    // The hub goes first, so no page can connect before the service's sockets exist. If it fails,
    // the listener is not tried and error keeps the hub's reason.
    if (!hub.connect(error) || !listener.listen(options, error)) {
        std::fprintf(stderr, "quorvel-web: %s\n", error.c_str());
        return 1;
    }
    // Blocks while work is pending, and the receive loops and the accept loop keep renewing
    // theirs.
    io.run();
    return 0;
}

}  // namespace quorvel::web
