#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "cli/args.hpp"

namespace kiv::cli {

namespace {

struct LocalFreeDeleter {
    void operator()(LPWSTR* block) const { LocalFree(block); }
};

// Refuses unpaired surrogates instead of silently turning them into U+FFFD.
std::optional<std::string> to_utf8(const wchar_t* text) {
    const int length = lstrlenW(text);
    if (length == 0) return std::string();
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::nullopt;
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, result.data(), size, nullptr, nullptr);
    return result;
}

}  // namespace

// argv holds the ANSI code page's rendering, which loses characters; the wide command line does not.
std::vector<std::optional<std::string>> command_arguments(int, char**) {
    int count = 0;
    std::unique_ptr<LPWSTR, LocalFreeDeleter> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    std::vector<std::optional<std::string>> arguments;
    if (!wide) throw std::runtime_error("cannot read the command line");
    for (int i = 1; i < count; ++i) arguments.push_back(to_utf8(wide.get()[i]));
    return arguments;
}

void use_binary_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace kiv::cli

namespace kiv::cli {

bool standard_output_is_terminal() {
    // A console answers GetConsoleMode; a pipe, a file or a terminal emulator's pipe does not.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace kiv::cli
