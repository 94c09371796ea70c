// The console's HTTP server (Boost.Beast): one thread takes connections, one
// thread per connection reads its requests and writes the answers, or the
// event stream. The server itself decides nothing: every request goes
// through the RequestGate, then to the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event_hub.h"
#include "request_checks.h"

namespace kalmo::cli::ui {

struct HttpRequest {
    std::string method;
    std::string path;   // percent-decoding is left to the handler
    std::string query;
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set: the answer is this event stream, until it ends or the page goes.
    std::shared_ptr<EventHub::Subscription> stream;
};

// A JSON answer: the value on one line.
HttpResponse JsonResponse(int status, const nlohmann::ordered_json& value);

// The headers every answer carries: the content security policy, no
// sniffing, no referrer; no-store on the API's answers.
std::vector<std::pair<std::string, std::string>> SecurityHeaders(bool api);

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    HttpServer(Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds at (port 0: a free one); false with error set when it cannot.
    bool Bind(const ListenAddress& at, std::string& error);

    // The address bound, its port the real one.
    const ListenAddress& Bound() const noexcept { return bound_; }

    // Starts answering, every request checked by gate first.
    void Start(std::shared_ptr<const RequestGate> gate);

    // Stops taking connections and ends every one (their threads joined).
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    ListenAddress bound_;
};

}  // namespace kalmo::cli::ui
