#include <string>

#include "dashboard/dashboard.hpp"

namespace kiv::dashboard {
namespace {

// Compares every byte, so that the time taken says nothing of how much of a guess was right.
bool same_secret(std::string_view given, std::string_view token) {
    if (given.size() != token.size() || token.empty()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < token.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ token[i]);
    return differ == 0;
}

bool is_own_host(std::string_view host, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

}  // namespace

Refusal refusal_for(const RequestFacts& facts, std::uint16_t port, std::string_view token) {
    if (facts.owner != PeerOwner::Own) return Refusal::Owner;
    if (!is_own_host(facts.host, port)) return Refusal::Host;
    if (facts.origin ? !(facts.origin->starts_with("http://") && is_own_host(facts.origin->substr(7), port))
                     : facts.writes) {
        return Refusal::Origin;
    }
    if (!facts.token || !same_secret(*facts.token, token)) return Refusal::Token;
    return Refusal::None;
}

std::optional<std::string> cookie_token(std::string_view cookie_header) {
    const std::string wanted = std::string(kCookieName) + "=";
    while (!cookie_header.empty()) {
        const std::size_t end = cookie_header.find(';');
        std::string_view pair = cookie_header.substr(0, end);
        while (pair.starts_with(' ')) pair.remove_prefix(1);
        if (pair.starts_with(wanted)) return std::string(pair.substr(wanted.size()));
        if (end == std::string_view::npos) break;
        cookie_header.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace kiv::dashboard
