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

// UTF-16 as Windows keeps paths and the environment; converted explicitly, never through a
// code page. An unpaired surrogate is the only way UTF-16 can be invalid.
bool is_valid_utf16(std::u16string_view units);
// Each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);
// Each maximal invalid UTF-8 subsequence becomes U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view bytes);

// Appends one argument to a Windows command line, quoted the way CommandLineToArgvW reads it
// back: backslashes double only before a quote.
void append_quoted(std::wstring& line, std::wstring_view argument);

}  // namespace kiv
