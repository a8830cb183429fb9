// The program word in hook and monitor commands, as the agent CLI's Git Bash reads it back. Each
// expected word was checked with bash: printf '%s' WORD prints the path.

#include <gtest/gtest.h>

#include <string>

#include "kiv/harness.hpp"

namespace kiv::test {
namespace {

TEST(HarnessWin32, CommandWordComesBackAsThePathInBash) {
    const struct {
        const char* path;
        const char* word;
    } cases[] = {
        {"C:/tools/kiv.exe", "C:/tools/kiv.exe"},
        // Bare, bash would drop the backslashes.
        {R"(C:\Users\me\kiv.exe)", R"("C:\Users\me\kiv.exe")"},
        {R"(C:\Program Files\kiv\kiv.exe)", R"("C:\Program Files\kiv\kiv.exe")"},
        // A backslash before what bash escapes is doubled, the escaped character escaped.
        {R"(C:\odd\$HOME\kiv.exe)", R"("C:\odd\\\$HOME\kiv.exe")"},
        {R"(C:\a`b\kiv.exe)", R"("C:\a\`b\kiv.exe")"},
        {R"(\\server\share\kiv.exe)", R"("\\\server\share\kiv.exe")"},
        {R"(C:\dir\)", R"("C:\dir\\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(command_word(c.path), c.word) << c.path;
}

}  // namespace
}  // namespace kiv::test
