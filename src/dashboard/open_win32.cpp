#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <system_error>

#include "base/text.hpp"
#include "dashboard/dashboard.hpp"

namespace kiv::dashboard {

std::expected<void, Error> open_in_browser(const std::string& url) {
    const std::u16string wide = utf8_to_utf16_lossy(url);
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, L"open", reinterpret_cast<const wchar_t*>(wide.c_str()), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return {};
    // Values up to 32 are ShellExecute's own codes; only some of them are also system errors.
    switch (result) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_ACCESS_DENIED:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_BAD_FORMAT:
            return std::unexpected(
                Error::os(std::error_code(static_cast<int>(result), std::system_category()))
                    .within("ShellExecute"));
        case 0:
            return fail("ShellExecute: out of memory or resources");
        case SE_ERR_NOASSOC:
            return fail("ShellExecute: no program is associated with the address");
        default:
            return fail("ShellExecute failed with code " + std::to_string(result));
    }
}

}  // namespace kiv::dashboard
