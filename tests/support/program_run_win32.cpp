#include <windows.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "support/program_run.hpp"

namespace kiv::test {

namespace {

struct Handle {
    HANDLE handle = nullptr;
    Handle() = default;
    explicit Handle(HANDLE value) : handle(value) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    void close() {
        if (handle) CloseHandle(handle);
        handle = nullptr;
    }
};

[[noreturn]] void throw_last_error(const char* what) {
    throw std::runtime_error(std::string(what) + " failed with error " + std::to_string(GetLastError()));
}

// Decodes the generalized form of UTF-8 in which lone surrogates may be written, so that a
// test can hand the program an argument that is not valid Unicode.
std::wstring widen_allowing_surrogates(std::string_view text) {
    std::wstring wide;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length > text.size()) throw std::invalid_argument("truncated UTF-8 in an argument");
        char32_t code_point = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (text[i + k] & 0x3F);
        if (code_point >= 0x10000) {
            code_point -= 0x10000;
            wide += static_cast<wchar_t>(0xD800 + (code_point >> 10));
            wide += static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(code_point);
        }
        i += length;
    }
    return wide;
}

// Only the child's end is inheritable.
void make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&read_end.handle, &write_end.handle, &inheritable, 0)) throw_last_error("CreatePipe");
    SetHandleInformation(child_reads ? write_end.handle : read_end.handle, HANDLE_FLAG_INHERIT, 0);
}

std::string read_all(HANDLE pipe) {
    std::string text;
    char chunk[4096];
    DWORD count = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &count, nullptr) && count > 0) text.append(chunk, count);
    return text;
}

}  // namespace

ProgramRun run_program(const Path& program, const std::vector<std::string>& arguments,
                       std::string_view input) {
    Handle in_read, in_write, out_read, out_write, err_read, err_write;
    make_pipe(in_read, in_write, true);
    make_pipe(out_read, out_write, false);
    make_pipe(err_read, err_write, false);

    std::wstring line;
    append_quoted(line, program.wstring());
    for (const std::string& argument : arguments) {
        line += L' ';
        append_quoted(line, widen_allowing_surrogates(argument));
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read.handle;
    startup.hStdOutput = out_write.handle;
    startup.hStdError = err_write.handle;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &started)) {
        throw_last_error("CreateProcessW");
    }
    Handle process(started.hProcess);
    Handle thread(started.hThread);
    in_read.close();
    out_write.close();
    err_write.close();

    ProgramRun run{-1, {}, {}};
    {
        // Each pipe has its own thread so that none can fill up while another waits.
        std::jthread writer([&] {
            DWORD written = 0;
            if (!input.empty()) {
                WriteFile(in_write.handle, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
            }
            in_write.close();
        });
        std::jthread err_reader([&] { run.err = read_all(err_read.handle); });
        run.out = read_all(out_read.handle);
    }
    WaitForSingleObject(process.handle, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.handle, &code)) throw_last_error("GetExitCodeProcess");
    run.exit_code = static_cast<int>(code);
    return run;
}

}  // namespace kiv::test
