#include "kiv/whoami.hpp"

#include "common/types.hpp"

namespace kiv {

WhoamiOutcome whoami_result(const PerchId& id) {
    const std::optional<InfoJson> info = read_info(perch_dir(id));
    return WhoamiOutcome{.kiv_id = id.str(), .is_live = info && info->state == PerchState::Live};
}

}  // namespace kiv
