#include "kiv/prune.hpp"

#include <limits>
#include <vector>

#include "common/remote.hpp"
#include "common/spool.hpp"
#include "kiv/list.hpp"

namespace kiv {

PruneOutcome prune_result(const std::optional<PerchId>& id, std::int64_t days) {
    constexpr std::int64_t kDay = 86400;
    const std::int64_t now = now_unix_seconds();
    // A span longer than the clock has run reaches before 1970: nothing is that old.
    const std::int64_t cutoff =
        days > now / kDay ? std::numeric_limits<std::int64_t>::min() : now - days * kDay;

    std::vector<Path> dirs;
    if (id) {
        dirs.push_back(perch_dir(*id));
    } else {
        dirs = list_perch_dirs(kivery_dir());
    }
    PruneOutcome outcome{.removed = 0, .spools = 0};
    auto prune = [&](const Path& dir, std::int64_t before) {
        if (!path_exists(join(dir, layout::kSpool))) return;
        ++outcome.spools;
        if (auto removed = and_then(Spool::open(dir, StoreMode::Read),
                                    [&](const Spool& spool) { return spool.prune(before); }))
            outcome.removed += static_cast<std::uint64_t>(*removed);
    };
    for (const Path& dir : dirs) prune(dir, cutoff);
    if (id) return outcome;
    // Messages for other hosts whose lifetime ended are never forwarded: they go at once,
    // whatever the age asked for. Nothing there is ever delivered, so nothing else goes.
    for (const Path& dir : list_perch_dirs(outbox_dir())) prune(dir, now);
    return outcome;
}

}  // namespace kiv
