// The process snapshot, seen from a child this test starts: under Wine the test itself has no
// Windows parent.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/ancestry.hpp"
#include "common/subprocess.hpp"

namespace kiv::test {
namespace {

constexpr wchar_t kPrintMarker[] = L"--kiv-test-print-ancestors";

// Runs before main: the child prints its nearest ancestor and ends.
const bool ancestors_printed = [] {
    if (std::wstring_view(GetCommandLineW()).find(kPrintMarker) == std::wstring_view::npos) return false;
    const std::vector<ProcessRecord> ancestors = ancestor_processes();
    if (!ancestors.empty()) {
        const std::string line = std::to_string(ancestors.front().pid) + " " + ancestors.front().name + "\n";
        // Straight to the handle: the C runtime's text mode would add a carriage return.
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
                  nullptr);
    }
    ExitProcess(0);
}();

TEST(HookWin32, AChildFindsThisProcessAsItsParent) {
    const std::optional<Path> self = own_executable();
    ASSERT_TRUE(self);
    const auto run = run_captured(*self, {"--kiv-test-print-ancestors"}, std::chrono::seconds(60));
    ASSERT_TRUE(run) << run.error();
    const std::string expected = std::to_string(GetCurrentProcessId()) + " " + path_to_utf8(self->filename());
    EXPECT_EQ(run->out, expected + "\n");
}

}  // namespace
}  // namespace kiv::test
