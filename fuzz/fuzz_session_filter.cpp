// The session-cache line filter against a character-by-character reference. (It is not
// idempotent: a last line without a line feed keeps its carriage return, gains "\n" and
// so loses the carriage return on the next pass.)

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiv/stop.hpp"

namespace {

std::string reference(const std::string& text, const std::string& id) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);

    const std::string ending = "\t" + id;
    std::string kept;
    for (const auto& l : lines) {
        const bool drop =
            l.size() >= ending.size() && l.compare(l.size() - ending.size(), ending.size(), ending) == 0;
        if (!drop) kept += l + "\n";
    }
    return kept;
}

[[noreturn]] void fail(const char* what, const std::string& text, const std::string& id,
                       const std::string& got) {
    std::fprintf(stderr, "session filter: %s\nid: %s\ntext: %s\ngot: %s\n", what, id.c_str(), text.c_str(),
                 got.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string id = in.ConsumeRandomLengthString(16);
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string kept = kiv::filter_session_lines(text, id);
    if (kept != reference(text, id)) fail("differs from the reference", text, id, kept);
    return 0;
}
