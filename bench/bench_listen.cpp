#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/send.hpp"
#include "os/peer.hpp"
#include "os/socket.hpp"
#include "store/spool.hpp"
#include "support/blocking_client.hpp"
#include "support/listen_support.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

using namespace test;

constexpr std::string_view kBody =
    "Build finished; 3 tests failed in tests/test_spool.cpp, see the log for details.";
constexpr int kClients = 4;

agent::ListenRequest request_for(std::string_view id) {
    return agent::ListenRequest{.id = *PerchId::parse(id),
                                .state = PerchState::Listener,
                                .port = 0,
                                .watch_pid = std::nullopt,
                                .limits = {}};
}

// Rows committed so far: a frame counts only once its transaction is done.
std::int64_t stored_rows(const Path& dir) {
    return path_exists(dir / "spool.db") ? test::pending_count_dir(dir).value_or(-1) : 0;
}

bool wait_for_rows(const Path& dir, std::int64_t target) {
    return test::wait_until([&] { return stored_rows(dir) >= target; }, std::chrono::seconds(60));
}

// Rounds of four clients, each round timed until every one of its frames is committed to the
// spool. `round` sends one client's share of a round.
void measure_rounds(benchmark::State& state,
                    const std::function<void(int client, const std::string& address)>& round) {
    const test::ScratchHome home;
    test::ThreadListener listener(request_for("sink"));
    if (!listener.ready()) {
        state.SkipWithError(listener.error().c_str());
        return;
    }
    const Path dir = home.kivery() / "sink";
    const std::string address = listener.ready()->address;
    std::int64_t target = 0;
    for (auto _ : state) {
        target += std::int64_t{kClients} * state.range(0);
        std::vector<std::thread> clients;
        for (int client = 0; client < kClients; ++client) clients.emplace_back(round, client, address);
        for (std::thread& client : clients) client.join();
        if (!wait_for_rows(dir, target)) {
            state.SkipWithError("frames were not all stored");
            break;
        }
    }
    state.SetItemsProcessed(target);
}

// Each client streams its round's frames on a connection of its own, then waits for the
// listener's acknowledgement (every frame committed) before the round ends.
void BM_ListenerThroughput(benchmark::State& state) {
    std::string stream;
    for (std::int64_t i = 0; i < state.range(0); ++i) stream += *encode_frame("bench", kBody);
    measure_rounds(state, [&](int, const std::string& address) {
        TcpStream connection = test::connect_to(address);
        test::write_bytes(connection, stream);
        if (await_receiver(connection) != ReceiverEnd::Closed) std::abort();
    });
}

BENCHMARK(BM_ListenerThroughput)->Arg(250)->Arg(2500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The way `kiv send` sends: one connection, one owner check and one frame per message.
void BM_ListenerThroughputOneConnectionPerMessage(benchmark::State& state) {
    measure_rounds(state, [&](int, const std::string& address) {
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            TcpStream connection = test::connect_to(address);
            if (!write_message(connection, "bench", kBody)) std::abort();
            if (await_receiver(connection) != ReceiverEnd::Closed) std::abort();
        }
    });
}

BENCHMARK(BM_ListenerThroughputOneConnectionPerMessage)
    ->Arg(250)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What a sender spends finding the owner of the listening socket before it writes.
void BM_ListenerOwnerCheck(benchmark::State& state) {
    auto listening = listen_on_loopback(0);
    if (!listening) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    for (auto _ : state) {
        const PeerOwner owner = listener_owner(listening->address);
        if (owner != PeerOwner::Own) {
            state.SkipWithError("own listener not recognised");
            break;
        }
        benchmark::DoNotOptimize(owner);
    }
}

BENCHMARK(BM_ListenerOwnerCheck)->Unit(benchmark::kMicrosecond);

// What the listener spends per accepted connection finding the owner of the other end.
void BM_PeerOwnerCheck(benchmark::State& state) {
    auto listening = listen_on_loopback(0);
    if (!listening) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    TcpStream client = test::connect_to("127.0.0.1:" + std::to_string(listening->address.port));
    std::optional<Accepted> accepted;
    test::wait_until(
        [&] { return (accepted = accept_connection(listening->socket).value_or(std::nullopt)).has_value(); });
    if (!accepted) {
        state.SkipWithError("the connection never arrived");
        return;
    }
    for (auto _ : state) {
        const PeerOwner owner = peer_owner(accepted->peer, accepted->local);
        if (owner != PeerOwner::Own) {
            state.SkipWithError("own connection not recognised");
            break;
        }
        benchmark::DoNotOptimize(owner);
    }
}

BENCHMARK(BM_PeerOwnerCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiv
