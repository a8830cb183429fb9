#pragma once
// A scratch kivery of N perches as agents leave them: an info file, a ready marker and a
// spool of ten waiting messages each; even perches record a live pid, odd ones a dead one.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/spool.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv::bench {

inline constexpr int kMessagesPerPerch = 10;

class PerchField {
public:
    explicit PerchField(std::int64_t count) : agent_(test::ChildProcess::spawn_sleeper()) {
        // One spool filled once and copied: ten inserts per perch would dwarf the runs measured.
        const Path spare = home_.root() / "spare";
        for (int m = 0; m < kMessagesPerPerch; ++m) {
            if (!test::spool_insert("spool", "sender", "message " + std::to_string(m), spare)) std::abort();
        }
        const Pid dead = test::dead_pid();
        for (std::int64_t i = 0; i < count; ++i) {
            const Path dir = home_.make_perch("perch" + std::to_string(i));
            test::write_text(dir / "info.json",
                             test::info_json("listener", i % 2 == 0 ? agent_.pid() : dead));
            test::write_text(dir / "ready", "");
            std::filesystem::copy_file(spare / "spool" / "spool.db", dir / "spool.db");
        }
    }

    Pid live_pid() const { return agent_.pid(); }

private:
    test::ScratchHome home_;
    test::ChildProcess agent_;
};

// Time per perch beside time per call, from the same runs.
inline void count_perches(benchmark::State& state, std::int64_t perches) {
    state.counters["perches"] = static_cast<double>(perches);
    state.counters["per_perch"] =
        benchmark::Counter(static_cast<double>(perches),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace kiv::bench
