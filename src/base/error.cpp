#include "base/error.hpp"

#include <sqlite3.h>

namespace kiv {
namespace {

struct SqliteCategory : std::error_category {
    const char* name() const noexcept override { return "sqlite"; }
    std::string message(int value) const override { return sqlite3_errstr(value); }
};

}  // namespace

const std::error_category& sqlite_category() {
    // A stateless constant: error_code compares categories by address.
    static const SqliteCategory category;
    return category;
}

Error Error::sqlite(int code, std::string message) {
    return Error{ErrorKind::Database, std::move(message), std::error_code(code, sqlite_category())};
}

bool Error::busy() const {
    return kind == ErrorKind::Database && (code.value() & 0xff) == SQLITE_BUSY;
}

Error Error::within(std::string_view context) const {
    Error wider = *this;
    wider.message = std::string(context) + ": " + message;
    return wider;
}

}  // namespace kiv
