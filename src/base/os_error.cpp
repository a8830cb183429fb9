// Apart from error.cpp, which needs SQLite: what reads files alone links without it.
#include "base/error.hpp"
#include "base/text.hpp"

namespace kiv {

std::string os_error_text(std::error_code code) {
    const std::string text =
        code.category() == std::system_category() ? system_error_text(code.value()) : code.message();
    return std::string(trim_white_space(utf8_lossy(text)));
}

Error Error::os(std::error_code code) {
    return Error{ErrorKind::Os, os_error_text(code), code};
}

}  // namespace kiv
