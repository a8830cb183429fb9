#include <windows.h>

#include <memory>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/text.hpp"

namespace kiv {
namespace {

struct LocalFreeDeleter {
    void operator()(wchar_t* block) const { ::LocalFree(block); }
};

}  // namespace

// The wide call, because the C++ library's text comes through the ANSI code page.
std::string system_error_text(int value) {
    wchar_t* block = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(value), 0, reinterpret_cast<wchar_t*>(&block), 0, nullptr);
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(block);
    if (length == 0 || block == nullptr) return std::system_category().message(value);
    return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(block), length));
}

}  // namespace kiv
