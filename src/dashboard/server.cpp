// The HTTP side, on cpp-httplib. Every request passes the guard before any handler runs.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.hpp"
#include "dashboard/dashboard.hpp"
#include "home/presence.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "os/address.hpp"
#include "os/layout.hpp"
#include "os/random.hpp"
#include "os/trust.hpp"
#include "os/wait.hpp"
#include "store/reservations.hpp"

namespace kiv::dashboard {
namespace {

using namespace std::chrono_literals;

// How long one wait of an event stream lasts before it looks at presence and its reader again.
constexpr auto kEventSlice = 1000ms;
// A comment line this often keeps idle streams open through proxies and shows a gone reader.
constexpr auto kKeepAlive = 15s;
constexpr std::size_t kTokenBytes = 32;
constexpr std::int64_t kDefaultLimit = 300;
constexpr std::size_t kSendBodyLimit = 1 << 20;
// The address is a number: no name service is asked (nor loaded, in the static kiv).
constexpr int kNumericOnly = AI_NUMERICHOST | AI_PASSIVE;

// What, besides a message, changes what the page shows.
constexpr std::string_view kWatched[] = {layout::kHasMessages, layout::kReady, layout::kInfo};

std::optional<SocketAddress> address_of(const std::string& ip, int port) {
    return parse_socket_address(ip + ":" + std::to_string(port));
}

PeerOwner owner_of(const httplib::Request& request, const Os& os) {
    const auto peer = address_of(request.remote_addr, request.remote_port);
    const auto local = address_of(request.local_addr, request.local_port);
    if (!peer || !local) return PeerOwner::Unknown;
    return os.peer_owner(*peer, *local);
}

std::optional<std::string> header(const httplib::Request& request, const char* name) {
    if (!request.has_header(name)) return std::nullopt;
    return request.get_header_value(name);
}

// Which agents run and when their watched files last changed, from the perches' files alone,
// never from their spools: it catches an agent that died without a word, and a change that a
// system's notifications missed (Wine reports little below a watched directory's children).
std::string view_signature(const Path& kivery) {
    std::string signature;
    // The reservation store's files by their times alone, as the perches' files: no query.
    const Path store = reservations_file(qvt_home());
    Path log = store;
    log += "-wal";
    for (const Path& file : {store, log}) {
        const auto written = file_write_time(file);
        signature += written ? std::to_string(written->time_since_epoch().count()) : "none";
        signature += ',';
    }
    for (const Path& dir : list_perch_dirs(kivery)) {
        signature += file_name_utf8(dir);
        signature += is_perch_online(dir) ? "+" : "-";
        for (const std::string_view entry : kWatched) {
            const auto written = file_write_time(join(dir, entry));
            signature += written ? std::to_string(written->time_since_epoch().count()) : "none";
            signature += ',';
        }
        signature += '/';
    }
    return signature;
}

HistoryQuery query_of(const httplib::Request& request) {
    HistoryQuery query;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        if (!request.has_param(key) || request.get_param_value(key).empty()) return std::nullopt;
        return request.get_param_value(key);
    };
    query.id = text("agent");
    query.with = text("with");
    query.text = text("q").value_or("");
    const auto number = [&](const char* key, std::int64_t fallback) {
        const auto value = text(key);
        if (!value) return fallback;
        try {
            return std::max<std::int64_t>(std::stoll(*value), 0);
        } catch (const std::exception&) {
            return fallback;
        }
    };
    query.since = number("since", 0);
    query.limit = std::min<std::int64_t>(number("limit", kDefaultLimit), 10000);
    return query;
}

void set_security_headers(httplib::Response& response) {
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                        "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-store");
}

// One event stream's watch and what it last told its reader.
struct Stream {
    std::optional<DirWatch> watch;
    std::string presence;
    std::chrono::steady_clock::time_point last_write;
};

void serve_events(httplib::Response& response, const Path& kivery, const std::atomic<bool>& stopping) {
    auto stream = std::make_shared<Stream>();
    stream->watch = DirWatch::open_children(kivery, kWatched);
    stream->presence = view_signature(kivery);
    response.set_header("X-Accel-Buffering", "no");
    response.set_chunked_content_provider(
        "text/event-stream", [stream, kivery, &stopping](std::size_t offset, httplib::DataSink& sink) {
            const auto send = [&](std::string_view text) {
                stream->last_write = std::chrono::steady_clock::now();
                return sink.write(text.data(), text.size());
            };
            if (offset == 0) return send("retry: 1000\n\nevent: change\ndata: start\n\n");
            if (stopping || termination_requested()) return false;
            bool changed = false;
            if (stream->watch) {
                changed = stream->watch->wait(kEventSlice);
            } else {
                // Without notifications the stream still wakes, though later.
                std::this_thread::sleep_for(kEventSlice);
                changed = true;
            }
            if (stopping || termination_requested()) return false;
            std::string presence = view_signature(kivery);
            if (presence != stream->presence) {
                stream->presence = std::move(presence);
                changed = true;
            }
            if (changed) return send("event: change\ndata: news\n\n");
            if (std::chrono::steady_clock::now() - stream->last_write >= kKeepAlive)
                return send(": idle\n\n");
            return sink.is_writable();
        });
}

void serve_send(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json input = parse_json_or_null(request.body, kMessageJsonDepth);
    const auto field = [&](const char* key) -> std::string {
        if (!input.is_object() || !input.contains(key) || !input[key].is_string()) return "";
        return input[key].get<std::string>();
    };
    const std::string from = field("from");
    if (request.body.size() > kSendBodyLimit || !PerchId::parse(from)) {
        response.status = 400;
        response.set_content(R"({"error":"a sender id and a message are needed"})", "application/json");
        return;
    }
    // The same operation as `kiv send`: the answer comes after the message is stored or handed over.
    auto outcome = send_result(field("to"), from, field("body"), 0);
    if (!outcome) {
        response.status = 500;
        response.set_content(nlohmann::json{{"error", outcome.error().message}}.dump(), "application/json");
        return;
    }
    response.set_content(to_json(*outcome), "application/json");
}

}  // namespace

std::expected<void, Error> serve(const DashboardRequest& request, const Os& os,
                                 const std::function<void(const std::string& url)>& ready,
                                 std::stop_token stop) {
    const auto token = random_hex(kTokenBytes);
    if (!token) return std::unexpected(Error::failed("the system gave no random token"));
    const Path kivery = kivery_dir();
    std::atomic<bool> stopping{false};
    httplib::Server server;
    // Event streams hold a worker each for as long as a page is open.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.set_payload_max_length(kSendBodyLimit + 1);
    int port = 0;
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        std::optional<std::string> given = cookie_token(req.get_header_value("Cookie"));
        if (!given && req.path == "/" && req.has_param("token")) given = req.get_param_value("token");
        const RequestFacts facts{.owner = owner_of(req, os),
                                 .host = req.get_header_value("Host"),
                                 .origin = header(req, "Origin"),
                                 .token = given,
                                 .writes = req.method != "GET" && req.method != "HEAD"};
        if (refusal_for(facts, static_cast<std::uint16_t>(port), *token) == Refusal::None) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 403;
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& res) { set_security_headers(res); });

    server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("token")) {
            // The token moves into a cookie and out of the address bar and history.
            res.set_header("Set-Cookie",
                           std::string(kCookieName) + "=" + *token + "; Path=/; HttpOnly; SameSite=Strict");
            res.set_redirect("/", 303);
            return;
        }
        res.set_content(std::string(page_html()), "text/html; charset=utf-8");
    });
    server.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(page_script()), "text/javascript; charset=utf-8");
    });
    server.Get("/app.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(page_style()), "text/css; charset=utf-8");
    });
    server.Get("/api/state", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(state_json(kivery, query_of(req)), "application/json");
    });
    server.Get("/events",
               [&](const httplib::Request&, httplib::Response& res) { serve_events(res, kivery, stopping); });
    server.Post("/api/send",
                [](const httplib::Request& req, httplib::Response& res) { serve_send(req, res); });

    if (request.port == 0) {
        port = server.bind_to_any_port("127.0.0.1", kNumericOnly);
    } else if (server.bind_to_port("127.0.0.1", request.port, kNumericOnly)) {
        port = request.port;
    }
    if (port <= 0) {
        return std::unexpected(
            Error::failed("cannot listen on 127.0.0.1" +
                          (request.port ? ":" + std::to_string(request.port) : std::string())));
    }
    std::thread worker([&server] { server.listen_after_bind(); });
    ready("http://127.0.0.1:" + std::to_string(port) + "/?token=" + *token);
    while (!stop.stop_requested() && !termination_requested()) std::this_thread::sleep_for(kTerminationCheck);
    stopping = true;
    server.stop();
    worker.join();
    return {};
}

}  // namespace kiv::dashboard
