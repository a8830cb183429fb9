#pragma once
// UTF-8 helpers shared by the readers and the commands.

#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view bytes);
// Each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Strips characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace kiv
