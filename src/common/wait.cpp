#include "common/wait.hpp"

namespace kiv {

bool is_database_side_file(std::string_view name) {
    for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
        if (name.ends_with(suffix)) return true;
    }
    return false;
}

}  // namespace kiv
