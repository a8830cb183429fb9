#include "support/listen_support.hpp"

#include <stdexcept>

#include "store/spool.hpp"
#include "support/loopback.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv::test {

std::string frame_header(std::uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::string frame_bytes(std::string_view payload) {
    return frame_header(static_cast<std::uint32_t>(payload.size())).append(payload);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> spool_messages(const Path& perch_dir) {
    std::vector<std::pair<std::string, std::string>> rows;
    if (!path_exists(perch_dir / "spool.db")) return rows;
    PendingQuery all;
    all.limit = 1 << 30;
    auto messages = test::peek_dir(perch_dir, all);
    if (!messages) throw std::runtime_error("cannot read the spool: " + messages.error().message);
    for (InboxMessage& message : *messages)
        rows.emplace_back(std::move(message.from), std::move(message.body));
    return rows;
}

TcpStream connect_to(const std::string& address) {
    auto stream = connect_agent(address);
    if (!stream) throw std::runtime_error("cannot connect to " + address);
    return std::move(*stream);
}

void write_bytes(TcpStream& stream, std::string_view bytes) {
    if (auto written = write_all(stream, bytes); !written) {
        throw std::runtime_error("cannot write: " + written.error().message);
    }
}

bool closed_by_peer(const TcpStream& stream, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!readable_within(stream.handle(), static_cast<int>(left.count()))) return false;
        // The listener never sends data: anything readable is its end or a reset.
        if (receive_some(stream.handle(), buffer, sizeof buffer) <= 0) return true;
    }
}

ThreadListener::ThreadListener(agent::ListenRequest request) : dir_(perch_dir(request.id)) {
    auto ready = std::make_shared<std::promise<std::optional<ListenOutcome>>>();
    auto announced = ready->get_future();
    done_ = std::async(std::launch::async, [request = std::move(request), ready] {
        bool told = false;
        auto result = agent::run_listener(request, [&](const ListenOutcome& outcome) {
            told = true;
            ready->set_value(outcome);
        });
        if (!told) ready->set_value(std::nullopt);
        return result;
    });
    if (announced.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        throw std::runtime_error("the listener did not become ready");
    }
    ready_ = announced.get();
    if (!ready_) result_ = done_.get();
}

ThreadListener::~ThreadListener() {
    if (!result_)
        ignore_failure(stop(), "a listener the test did not stop ends with it; its report is not asked for");
}

std::string ThreadListener::error() const {
    return result_ && !*result_ ? result_->error().message : std::string();
}

std::expected<agent::ListenReport, Error> ThreadListener::join() {
    if (!result_) result_ = done_.get();
    return *result_;
}

std::expected<agent::ListenReport, Error> ThreadListener::stop() {
    if (!result_ && kiv::is_directory(dir_)) write_text(dir_ / "poison", "");
    auto result = join();
    std::error_code ignored;
    std::filesystem::remove(dir_ / "poison", ignored);
    return result;
}

}  // namespace kiv::test
