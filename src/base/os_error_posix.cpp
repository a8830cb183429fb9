#include <system_error>

#include "base/error.hpp"

namespace kiv {

std::string system_error_text(int value) {
    return std::system_category().message(value);
}

}  // namespace kiv
