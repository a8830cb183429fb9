// One bridge pair on loopback (a real nats-server, homes alpha and beta): messages per second
// end to end with four senders, and the latency from `kiv send` on alpha to `kiv inbox --wait`
// returning on beta.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "home/remote.hpp"
#include "kiv/send.hpp"
#include "store/spool.hpp"
#include "support/bridge_support.hpp"
#include "support/listen_support.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSenders = 4;
constexpr std::string_view kBody =
    "Build finished; 3 tests failed in tests/test_spool.cpp, see the log for details.";

// alpha is the scratch home this process works in, so its sends run in-process too.
struct Pair {
    test::ScratchHome scratch;
    test::Home alpha{scratch.root()};
    test::Home beta{scratch.root() / "beta"};
    std::unique_ptr<test::NatsServer> nats;
    std::unique_ptr<test::Bridge> alpha_bridge;
    std::unique_ptr<test::Bridge> beta_bridge;

    // The error, or empty once both bridges run.
    std::string start() {
        const std::optional<Path> program = test::find_on_path("nats-server");
        if (!program) return "nats-server is not installed";
        if (auto made = kiv::create_directories(beta.perch("bob")); !made) return made.error().message;
        nats = std::make_unique<test::NatsServer>(*program, scratch.root() / "nats");
        alpha_bridge = std::make_unique<test::Bridge>(alpha, "alpha", nats->url());
        beta_bridge = std::make_unique<test::Bridge>(beta, "beta", nats->url());
        alpha_bridge->start();
        beta_bridge->start();
        return {};
    }

    std::int64_t arrived() const {
        const Path bob = beta.perch("bob");
        return path_exists(bob / "spool.db") ? test::pending_count_dir(bob).value_or(0) : 0;
    }
};

// Each iteration: four threads queue `range(0)` messages each, and the clock runs until all of
// them are committed in bob's spool on beta. `in_process`: send_result; else a `kiv send` each.
void four_senders(benchmark::State& state, bool in_process) {
    Pair pair;
    if (const std::string error = pair.start(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int each = static_cast<int>(state.range(0));
    std::int64_t target = 0;
    for (auto _ : state) {
        target += std::int64_t{kSenders} * each;
        std::vector<std::thread> senders;
        for (int sender = 0; sender < kSenders; ++sender) {
            senders.emplace_back([&, sender] {
                const std::string from = "ann" + std::to_string(sender);
                for (int i = 0; i < each; ++i) {
                    if (in_process) {
                        if (!send_result("bob@beta", from, kBody)) std::abort();
                    } else {
                        (void)pair.alpha.kiv({"send", "bob@beta", std::string(kBody), "--from", from});
                    }
                }
            });
        }
        for (std::thread& sender : senders) sender.join();
        if (!test::wait_until([&] { return pair.arrived() >= target; }, std::chrono::seconds(120))) {
            state.SkipWithError("messages did not all arrive");
            break;
        }
    }
    state.SetItemsProcessed(target);
}

void BM_BridgeFourSendersInProcess(benchmark::State& state) {
    four_senders(state, true);
}
BENCHMARK(BM_BridgeFourSendersInProcess)
    ->Arg(250)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BridgeFourSendersKivSend(benchmark::State& state) {
    four_senders(state, false);
}
BENCHMARK(BM_BridgeFourSendersKivSend)->Arg(50)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bridges alone: `range(0)` messages committed in alpha's outbox at once (as many senders
// would leave them), until all are committed in bob's spool on beta. Without the senders'
// own commits this is what the pair forwards and stores per second.
void BM_BridgeForwardOutbox(benchmark::State& state) {
    Pair pair;
    if (const std::string error = pair.start(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<NewMessage> batch(
        static_cast<std::size_t>(state.range(0)),
        NewMessage{.from = "ann", .body = std::string(kBody), .ttl_seconds = 0});
    const Path outbox = join(outbox_dir(), "bob@beta");
    std::int64_t target = 0;
    for (auto _ : state) {
        target += state.range(0);
        if (!test::insert_many_dir(outbox, batch)) {
            state.SkipWithError("cannot fill the outbox");
            break;
        }
        if (!write_file(join(outbox_dir(), kOutboxMarker), "")) {
            state.SkipWithError("cannot mark the outbox");
            break;
        }
        if (!test::wait_until([&] { return pair.arrived() >= target; }, std::chrono::seconds(120))) {
            state.SkipWithError("messages did not all arrive");
            break;
        }
    }
    state.SetItemsProcessed(target);
}
BENCHMARK(BM_BridgeForwardOutbox)->Arg(2000)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the start of `kiv send` on alpha to the end of `kiv inbox --wait` on beta, which was
// already waiting. The counters give the median and the 90th percentile.
void BM_BridgeSendToInboxWait(benchmark::State& state) {
    Pair pair;
    if (const std::string error = pair.start(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        auto waiting = std::async(std::launch::async, [&] {
            return pair.beta.kiv({"inbox", "--id", "bob", "--wait", "30"});
        });
        // The reader is asleep on its spool before the message leaves.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto start = Clock::now();
        (void)pair.alpha.kiv({"send", "bob@beta", std::string(kBody), "--from", "ann"});
        const test::ProgramRun received = waiting.get();
        const std::chrono::duration<double> took = Clock::now() - start;
        if (received.out.find("ann@alpha") == std::string::npos) {
            state.SkipWithError("the reader did not get the message");
            break;
        }
        state.SetIterationTime(took.count());
        latencies.push_back(took.count() * 1000);
    }
    if (latencies.empty()) return;
    std::ranges::sort(latencies);
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10];
}
BENCHMARK(BM_BridgeSendToInboxWait)->Iterations(40)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace kiv
