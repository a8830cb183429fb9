// The dashboard as a browser meets it: the page and its data for 100 agents holding 10,000
// messages, and how soon an open event stream hears of a message after the sender's commit.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dashboard/dashboard.hpp"
#include "store/spool.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 100;
constexpr int kMessagesPerAgent = 100;

// A home of 100 online agents, 100 messages in each spool, and a dashboard serving it.
class Field {
public:
    Field() {
        const Path spare = home_.root() / "spare";
        std::vector<NewMessage> messages;
        for (int m = 0; m < kMessagesPerAgent; ++m) {
            messages.push_back(NewMessage{"agent" + std::to_string(m % kAgents),
                                          "report " + std::to_string(m) + ": the tests of module " +
                                              std::to_string(m * 7) + " pass on main",
                                          0});
        }
        if (!test::insert_many_dir(spare, messages)) std::abort();
        for (int i = 0; i < kAgents; ++i) {
            const Path dir = home_.make_perch("agent" + std::to_string(i));
            test::write_text(dir / "ready", "");
            std::filesystem::copy_file(spare / "spool.db", dir / "spool.db");
        }
        std::promise<std::string> url;
        auto ready = url.get_future();
        server_ = std::jthread([promise = std::move(url)](std::stop_token stop) mutable {
            auto served = dashboard::serve(
                {}, real_os(), [&](const std::string& u) { promise.set_value(u); }, stop);
            if (!served) promise.set_value("");
        });
        const std::string address = ready.get();
        port_ = std::stoi(address.substr(address.find(':', 7) + 1));
        headers_ = {{"Host", "127.0.0.1:" + std::to_string(port_)},
                    {"Cookie", "kiv_dashboard=" + address.substr(address.find("token=") + 6)}};
    }
    int port() const { return port_; }
    const httplib::Headers& headers() const { return headers_; }
    Path kivery() const { return home_.kivery(); }

private:
    test::ScratchHome home_;
    int port_ = 0;
    httplib::Headers headers_;
    std::jthread server_;
};

// What a page load fetches: the markup, its script and style, and the data (the default view
// of the newest 300 messages, or with range 1 all 10,000).
void BM_DashboardPageAndData(benchmark::State& state) {
    const Field field;
    const std::string data = state.range(0) ? "/api/state?limit=10000" : "/api/state";
    std::size_t bytes = 0;
    for (auto _ : state) {
        httplib::Client client("127.0.0.1", field.port());
        bytes = 0;
        for (const std::string& path :
             {std::string("/"), std::string("/app.js"), std::string("/app.css"), data}) {
            const auto result = client.Get(path, field.headers());
            if (!result || result->status != 200) {
                state.SkipWithError("a request failed");
                return;
            }
            bytes += result->body.size();
        }
    }
    state.counters["agents"] = kAgents;
    state.counters["messages"] = kAgents * kMessagesPerAgent;
    state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_DashboardPageAndData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the sender's insert to its event arriving at an open stream's reader.
void BM_DashboardEventAfterCommit(benchmark::State& state) {
    const Field field;
    std::mutex mutex;
    std::condition_variable heard;
    std::vector<Clock::time_point> events;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", field.port());
        std::string seen;
        client.Get("/events", field.headers(), [&](const char* text, std::size_t length) {
            seen.append(text, length);
            std::size_t at = 0;
            while ((at = seen.find("\n\n")) != std::string::npos) {
                seen.erase(0, at + 2);
                const std::lock_guard lock(mutex);
                events.push_back(Clock::now());
                heard.notify_all();
            }
            return !done;
        });
    });
    const auto wait_for = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return heard.wait_for(lock, 5s, [&] { return events.size() >= count; });
    };
    // The stream's opening events.
    if (!wait_for(2)) state.SkipWithError("the stream did not open");
    const Path perch = field.kivery() / "agent7";
    for (auto _ : state) {
        std::size_t before = 0;
        {
            const std::lock_guard lock(mutex);
            before = events.size();
        }
        // Taken before the insert, whose commit comes at its end: the figure is an upper bound.
        const auto sending = Clock::now();
        if (!test::insert_dir(perch, NewMessage{"bench", "ping", 0})) {
            state.SkipWithError("the insert failed");
            break;
        }
        if (!wait_for(before + 1)) {
            state.SkipWithError("no event within 5 s");
            break;
        }
        const std::lock_guard lock(mutex);
        state.SetIterationTime(std::chrono::duration<double>(events[before] - sending).count());
        // One insert may be told twice (the marker made, then closed): the next starts quiet.
        std::this_thread::sleep_for(20ms);
    }
    done = true;
    // One more event lets the reader see that it is done.
    if (!test::insert_dir(perch, NewMessage{"bench", "end", 0})) std::abort();
    reader.join();
}

BENCHMARK(BM_DashboardEventAfterCommit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace kiv
