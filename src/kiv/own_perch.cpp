#include "kiv/own_perch.hpp"

#include "harness/profile.hpp"
#include "home/presence.hpp"
#include "home/types.hpp"
#include "kiv/list.hpp"
#include "kiv/stop.hpp"
#include "os/ancestry.hpp"

namespace kiv {

std::string session_id_from_environment() {
    for (const Profile* profile : harness_profiles()) {
        for (const std::string_view name : profile->session_variables) {
            if (std::optional<std::string> id = env_utf8(name); id && !id->empty()) return std::move(*id);
        }
    }
    return {};
}

SessionClues session_clues() {
    return SessionClues{.session_process = session_process(), .session_id = session_id_from_environment()};
}

std::string meta_session_id(const nlohmann::json& meta) {
    if (!meta.is_object()) return {};
    for (const Profile* profile : harness_profiles()) {
        for (const MetaKey& key : profile->meta_session) {
            const nlohmann::json* holder = &meta;
            if (!key.object.empty()) {
                const auto inner = meta.find(std::string(key.object));
                if (inner == meta.end() || !inner->is_object()) continue;
                holder = &*inner;
            }
            const auto id = holder->find(std::string(key.key));
            if (id != holder->end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
                return id->get<std::string>();
            }
        }
    }
    return {};
}

std::optional<PerchId> own_perch(const SessionClues& clues) {
    struct Found {
        PerchId id;
        std::string started;
    };
    std::optional<Found> watching;
    std::optional<PerchId> named_session;
    for (const Path& dir : list_perch_dirs(kivery_dir())) {
        const std::optional<InfoJson> info = read_info(dir);
        if (!info) continue;
        std::optional<PerchId> id = PerchId::parse(file_name_utf8(dir));
        if (!id) continue;
        // A listener of a session that has ended may still be going down: only a running one counts.
        if (clues.session_process && info->parent_pid == clues.session_process && info_listener(info) &&
            (!watching || info->started > watching->started)) {
            watching = Found{*id, info->started};
        }
        if (!clues.session_id.empty() && info->session_id == clues.session_id && !named_session) {
            named_session = std::move(id);
        }
    }
    if (watching) return std::move(watching->id);
    if (std::optional<std::string> cached = session_perch(clues.session_id)) {
        if (std::optional<PerchId> id = PerchId::parse(*cached)) return id;
    }
    return named_session;
}

}  // namespace kiv
