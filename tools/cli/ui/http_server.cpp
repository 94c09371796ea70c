#include "http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "reader_forms.h"

namespace kalmo::cli::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Native = tcp::socket::native_handle_type;

// Whether a socket has something to read within ms.
bool WaitReadable(Native handle, int ms) {
#ifdef _WIN32
    WSAPOLLFD item{handle, POLLRDNORM, 0};
    return ::WSAPoll(&item, 1, ms) > 0;
#else
    pollfd item{handle, POLLIN, 0};
    return ::poll(&item, 1, ms) > 0;
#endif
}

// Ends a connection's traffic from another thread: the blocked read or write
// of its own thread returns. The socket stays open until that thread is joined.
void ShutDown(Native handle) {
#ifdef _WIN32
    ::shutdown(handle, SD_BOTH);
#else
    ::shutdown(handle, SHUT_RDWR);
#endif
}

// How long a connection may wait for its next request.
constexpr int kIdleMs = 30000;
// Pages open at once: a browser keeps a few; more is something else.
constexpr std::size_t kConnectionLimit = 32;
// The largest request: a plan of some thousand readers fits.
constexpr std::uint64_t kBodyLimit = 8u << 20;
constexpr std::chrono::seconds kKeepAlive{15};

struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), handle(socket.native_handle()) {}
    tcp::socket socket;
    Native handle;
    std::thread thread;
    std::atomic<bool> done{false};
};

std::optional<std::string_view> Single(const http::request<http::string_body>& req, http::field f,
                                       bool& twice) {
    auto range = req.equal_range(f);
    if (range.first == range.second) return std::nullopt;
    if (std::next(range.first) != range.second) twice = true;
    return std::string_view(range.first->value().data(), range.first->value().size());
}

template <typename Message>
void AddHeaders(Message& res, const HttpResponse& r, bool api) {
    for (const auto& [name, value] : SecurityHeaders(api)) res.set(name, value);
    for (const auto& [name, value] : r.headers) res.set(name, value);
}

}  // namespace

HttpResponse JsonResponse(int status, const nlohmann::ordered_json& value) {
    HttpResponse r;
    r.status = status;
    r.body = host::DumpJson(value, -1);
    return r;
}

std::vector<std::pair<std::string, std::string>> SecurityHeaders(bool api) {
    std::vector<std::pair<std::string, std::string>> out{
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "connect-src 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", api ? "no-store" : "no-cache"},
    };
    return out;
}

struct HttpServer::Impl {
    explicit Impl(Handler h) : handler(std::move(h)) {}

    void AcceptLoop();
    void Serve(Connection& c);
    void Answer(Connection& c, const http::request<http::string_body>& req, bool& keep);
    void Stream(Connection& c, unsigned version, const HttpResponse& r);
    void Reap(bool all);

    Handler handler;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::shared_ptr<const RequestGate> gate;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::mutex mutex;  // guards connections
    std::list<std::unique_ptr<Connection>> connections;
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Bind(const ListenAddress& at, std::string& error) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(at.host, ec);
    if (ec) {
        error = "--listen: " + at.host + " is not an address";
        return false;
    }
    tcp::endpoint endpoint(address, at.port);
    auto& a = impl_->acceptor;
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) a.non_blocking(true, ec);
    if (ec) {
        error = "cannot listen on " + at.Authority() + ": " + ec.message();
        a.close(ec);
        return false;
    }
    bound_ = at;
    bound_.port = a.local_endpoint(ec).port();
    return true;
}

void HttpServer::Start(std::shared_ptr<const RequestGate> gate) {
    impl_->gate = std::move(gate);
    impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
}

void HttpServer::Stop() {
    if (!impl_ || impl_->stopping.exchange(true)) return;
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->Reap(true);
}

void HttpServer::Impl::Reap(bool all) {
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if (all || (*it)->done) {
                if (all) ShutDown((*it)->handle);
                ended.push_back(std::move(*it));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : ended) {
        if (c->thread.joinable()) c->thread.join();
    }
}

void HttpServer::Impl::AcceptLoop() {
    while (!stopping) {
        // A short wait, so that a stop is seen without closing the socket
        // under a thread that waits on it.
        if (!WaitReadable(acceptor.native_handle(), 200)) continue;
        boost::system::error_code ec;
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) continue;
        socket.non_blocking(false, ec);
        Reap(false);
        std::lock_guard<std::mutex> lock(mutex);
        if (connections.size() >= kConnectionLimit) {
            socket.close(ec);
            continue;
        }
        connections.push_back(std::make_unique<Connection>(std::move(socket)));
        Connection* c = connections.back().get();
        c->thread = std::thread([this, c] {
            try {
                Serve(*c);
            } catch (...) {
                // A connection's fault ends that connection, nothing else.
            }
            boost::system::error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_both, ignored);
            c->done = true;
        });
    }
}

void HttpServer::Impl::Serve(Connection& c) {
    beast::flat_buffer buffer;
    bool keep = true;
    while (keep && !stopping) {
        if (buffer.size() == 0) {
            // Idle: in slices, so that a stop is seen on every platform.
            int waited = 0;
            while (!stopping && waited < kIdleMs && !WaitReadable(c.handle, 250)) waited += 250;
            if (waited >= kIdleMs) return;
        }
        if (stopping) return;
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(kBodyLimit);
        boost::system::error_code ec;
        http::read(c.socket, buffer, parser, ec);
        if (ec == http::error::body_limit) {
            HttpResponse r = JsonResponse(413, {{"error", "the request is too large"}});
            http::response<http::string_body> res{http::status::payload_too_large, 11};
            AddHeaders(res, r, true);
            res.set(http::field::content_type, r.contentType);
            res.body() = r.body;
            res.keep_alive(false);
            res.prepare_payload();
            http::write(c.socket, res, ec);
            return;
        }
        if (ec) return;
        Answer(c, parser.get(), keep);
    }
}

void HttpServer::Impl::Answer(Connection& c, const http::request<http::string_body>& req, bool& keep) {
    std::string_view target(req.target().data(), req.target().size());
    HttpRequest request;
    request.method = std::string(req.method_string());
    auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    bool twice = false;
    RequestFacts facts;
    facts.method = request.method;
    facts.path = request.path;
    facts.host = Single(req, http::field::host, twice);
    facts.origin = Single(req, http::field::origin, twice);
    facts.contentType = Single(req, http::field::content_type, twice);
    auto custom = [&](const char* name) -> std::optional<std::string_view> {
        auto range = req.equal_range(name);
        if (range.first == range.second) return std::nullopt;
        if (std::next(range.first) != range.second) twice = true;
        return std::string_view(range.first->value().data(), range.first->value().size());
    };
    facts.secret = custom("X-Kalmo-Secret");
    facts.password = custom("X-Kalmo-Password");
    const bool api = RequestGate::IsApi(request.path);

    HttpResponse r;
    if (twice || target.empty() || target.front() != '/') {
        r = JsonResponse(400, {{"error", "malformed request"}});
    } else if (Verdict v = gate->Check(facts); !v) {
        r = JsonResponse(v.status, {{"error", v.reason}});
    } else {
        request.body = req.body();
        try {
            r = handler(request);
        } catch (const std::exception&) {
            r = JsonResponse(500, {{"error", "internal error"}});
        }
    }
    if (r.stream) {
        Stream(c, req.version(), r);
        keep = false;
        return;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    AddHeaders(res, r, api);
    res.set(http::field::content_type, r.contentType);
    res.body() = std::move(r.body);
    keep = req.keep_alive() && r.status < 400;
    res.keep_alive(keep);
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(c.socket, res, ec);
    if (ec) keep = false;
}

void HttpServer::Impl::Stream(Connection& c, unsigned version, const HttpResponse& r) {
    // No length and no chunks: the stream's end is the connection's.
    http::response<http::empty_body> res{http::status::ok, version};
    AddHeaders(res, r, true);
    res.set(http::field::content_type, "text/event-stream; charset=utf-8");
    res.keep_alive(false);
    http::response_serializer<http::empty_body> serializer{res};
    boost::system::error_code ec;
    http::write_header(c.socket, serializer, ec);
    while (!ec && !stopping) {
        auto text = r.stream->Next(kKeepAlive);
        if (!text) return;
        if (text->empty()) *text = ": keep-alive\n\n";
        asio::write(c.socket, asio::buffer(*text), ec);
    }
}

}  // namespace kalmo::cli::ui
