#pragma once
// `kiv dashboard`: a page on 127.0.0.1 for the person who runs the agents, over the same
// operations as the command line (list, history, send) and the same waiting module. It only
// reads spools; nothing it serves claims a message.
//
// Who may read it: a connection from this user's own account (the listener's loopback check),
// carrying the random token of the printed URL (kept in a cookie), whose Host names the
// loopback address (no DNS rebinding) and whose Origin, when given, is the page itself (no
// other site's requests); a write must name its Origin.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "kiv/history.hpp"
#include "wire/os.hpp"

namespace kiv::dashboard {

// What a request shows of itself, as the guard judges it.
struct RequestFacts {
    PeerOwner owner;
    std::string host;                   // the Host header
    std::optional<std::string> origin;  // the Origin header
    std::optional<std::string> token;   // the cookie's, or the URL's
    bool writes;                        // a POST
};

enum class Refusal { None, Owner, Host, Origin, Token };

Refusal refusal_for(const RequestFacts& facts, std::uint16_t port, std::string_view token);

// The token in a Cookie header; absent when there is none.
std::optional<std::string> cookie_token(std::string_view cookie_header);
inline constexpr std::string_view kCookieName = "kiv_dashboard";

// The page's data: agents of this home and of other hosts, and the matching messages, newest first.
std::string state_json(const Path& kivery, const HistoryQuery& query);

// The page itself: markup, script and style, served from this program (the page works offline).
std::string_view page_html();
std::string_view page_script();
std::string_view page_style();

struct DashboardRequest {
    std::uint16_t port = 0;  // 0: any free port
};

// Serves until `stop` or a termination request; `ready` gets the URL with its token once the
// port is bound.
std::expected<void, Error> serve(const DashboardRequest& request, const Os& os,
                                 const std::function<void(const std::string& url)>& ready,
                                 std::stop_token stop = {});

// Opens the URL in the user's browser (platform code); fails when nothing could be started.
std::expected<void, Error> open_in_browser(const std::string& url);

}  // namespace kiv::dashboard
