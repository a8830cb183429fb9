// JSON edited in place: what is read is what a reader takes, an edit that changes nothing
// gives the same bytes, and an edit changes only the text of what it changes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json_edit.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

std::string same_bytes(const std::string& text, bool comments = false) {
    auto document = parse_json_document(text, kHarnessJsonDepth, comments);
    if (!document) return "<not read>";
    return edited_json_text(*document, json_value(*document));
}

TEST(JsonEdit, AnEditThatChangesNothingKeepsEveryByte) {
    const std::vector<std::string> texts{
        "{}",
        " \r\n\t{ } \n",
        "\xEF\xBB\xBF{\"a\": 1}\n",
        R"({"big": 123456789012345678901234567890, "far": 1e400, "near": -1e-400, "z": -0.0, "r": 1.50})",
        R"({"a": 1, "b": {"c": 2}, "a": 3})",
        R"({"\u0068ooks": "\ud83d\ude00", "e": "\"\\\/\b\f\n\r\t", "raw": "é"})",
        "[\n\t1 ,\n\t2\n]",
        "{\"a\" :[ ] , \"b\":{}}",
        "true",
        "\"only\"",
    };
    for (const std::string& text : texts) EXPECT_EQ(same_bytes(text), text) << text;
    EXPECT_EQ(same_bytes("{ // who\n \"a\": /* one */ 1 }\n", true), "{ // who\n \"a\": /* one */ 1 }\n");
}

// Every JSON seed of the fuzz corpus, read where nlohmann reads it, and the editor's own seeds
// (after their first byte, which says whether comments count, and with numbers beyond a
// double): a no-op edit gives each back byte for byte.
TEST(JsonEdit, TheFuzzCorpusComesBackByteForByte) {
    std::size_t read = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(KIV_SOURCE_DIR) / "fuzz" / "corpus")) {
        if (!entry.is_regular_file()) continue;
        std::string text = test::read_text(entry.path());
        const bool own = entry.path().parent_path().filename() == "json_edit";
        const bool comments = own && !text.empty() && (text.front() & 1) != 0;
        if (own && !text.empty()) text.erase(0, 1);
        auto document = parse_json_document(text, kHarnessJsonDepth, comments);
        if (!own) {
            const Json reference = Json::parse(text, nullptr, false);
            // nlohmann stops at a NUL and takes what comes before it; a reader of the file does not.
            const bool json = !reference.is_discarded() && text.find('\0') == std::string::npos;
            EXPECT_EQ(document.has_value(), json) << entry.path();
            if (json && document) {
                EXPECT_EQ(json_value(*document), reference) << entry.path();
            }
        }
        EXPECT_EQ(document.has_value() || !own, true)
            << "a seed of the editor that is no JSON: " << entry.path();
        if (!document) continue;
        ++read;
        EXPECT_EQ(edited_json_text(*document, json_value(*document)), text) << entry.path();
    }
    EXPECT_GT(read, 10u);
}

TEST(JsonEdit, RefusesWhatIsNotJsonAndNestsNoDeeperThanTheLimit) {
    for (const std::string text :
         {"", "{", "{\"a\" 1}", "{\"a\": 1,}", "[1,]", "[01]", "[1.]", "[.5]", "[1e]", "[+1]", "{a: 1}",
          "\"\\x\"", "\"\\ud800\"", "\"tab\there\"", "[1] [2]", "nul", "{} // no", "[\"\\u12\"]"}) {
        const auto document = parse_json_document(text, kHarnessJsonDepth);
        ASSERT_FALSE(document.has_value()) << text;
        EXPECT_EQ(document.error(), JsonFault::NotJson) << text;
        EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded()) << "nlohmann reads " << text;
    }
    EXPECT_FALSE(parse_json_document("{} /* open", kHarnessJsonDepth, true).has_value());
    const std::string deep = std::string(kHarnessJsonDepth, '[') + std::string(kHarnessJsonDepth, ']');
    EXPECT_TRUE(parse_json_document(deep, kHarnessJsonDepth).has_value());
    EXPECT_EQ(parse_json_document("[" + deep + "]", kHarnessJsonDepth).error(), JsonFault::TooDeep);
}

TEST(JsonEdit, AKeyGivenTwiceReadsAsItsLastWhereTheFirstStood) {
    const auto document = parse_json_document(R"({"a": 1, "b": 2, "a": {"c": 3}})", kHarnessJsonDepth);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(json_value(*document).dump(), R"({"a":{"c":3},"b":2})");
    EXPECT_EQ(json_value(*parse_json_document("[1e400, -1e400]", 4)).dump(), "[null,null]")
        << "infinities, which nlohmann writes as null";
}

TEST(JsonEdit, AnEditChangesOnlyTheTextOfWhatItChanges) {
    struct Case {
        std::string text;
        std::function<void(Json&)> edit;
        std::string edited;
    };
    const std::vector<Case> cases{
        // A new member at the end, in the object's indentation, nested values indented below it.
        {"{\n    \"big\": 123456789012345678901234567890,\n    \"r\": 1.50\n}\n",
         [](Json& j) {
             j["kiv"] = {{"a", 1}};
         },
         "{\n    \"big\": 123456789012345678901234567890,\n    \"r\": 1.50,\n    \"kiv\": {\n        \"a\": "
         "1\n    "
         "}\n}\n"},
        // Tabs, and a key's own spacing before its colon kept.
        {"{\n\t\"x\" : 1\n}", [](Json& j) { j["y"] = Json::array({2}); },
         "{\n\t\"x\" : 1,\n\t\"y\" : [\n\t\t2\n\t]\n}"},
        // One line stays one line.
        {R"({"a": 1})",
         [](Json& j) {
             j["b"] = {{"c", true}};
         },
         R"({"a": 1, "b": {"c":true}})"},
        // A member changed in place, its neighbours as they were.
        {"{\"a\": [1,   2], \"b\": 1.50, \"c\": {\"d\": 1e400}}", [](Json& j) { j["c"]["d"] = 2; },
         "{\"a\": [1,   2], \"b\": 1.50, \"c\": {\"d\": 2}}"},
        // Taking out the first, a middle and the last member.
        {"{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}", [](Json& j) { j.erase("a"); },
         "{\n  \"b\": 2,\n  \"c\": 3\n}"},
        {"{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}", [](Json& j) { j.erase("b"); },
         "{\n  \"a\": 1,\n  \"c\": 3\n}"},
        {"{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}", [](Json& j) { j.erase("c"); },
         "{\n  \"a\": 1,\n  \"b\": 2\n}"},
        {"{\"a\": 1}", [](Json& j) { j.erase("a"); }, "{}"},
        // Into an empty object of a file on lines, and an array's element replaced and appended.
        {"{\n  \"h\": {}\n}\n", [](Json& j) { j["h"]["s"] = 1; }, "{\n  \"h\": {\n    \"s\": 1\n  }\n}\n"},
        {"[\n  1,\n  2,\n  3\n]",
         [](Json& j) {
             j = Json::array({1, 9, 3, 4});
         },
         "[\n  1,\n  9,\n  3,\n  4\n]"},
        // A key given twice: the edit goes to the last, which a reader takes; the first stays.
        {R"({"hooks": {"a": 1}, "x": 0, "hooks": {"b": 2}})", [](Json& j) { j["hooks"]["k"] = 3; },
         R"({"hooks": {"a": 1}, "x": 0, "hooks": {"b": 2, "k": 3}})"},
        // Escapes in keys are read as the key they spell.
        {R"({"\u0068ooks": {"b": 2}})", [](Json& j) { j["hooks"].erase("b"); }, R"({"\u0068ooks": {}})"},
        // Comments stay with the member they stand by.
        {"{\n  // mine\n  \"a\": 1 /* one */\n}", [](Json& j) { j["b"] = 2; },
         "{\n  // mine\n  \"a\": 1, /* one */\n  \"b\": 2\n}"},
        {"[\n  1 // one\n]", [](Json& j) { j.push_back(2); }, "[\n  1, // one\n  2\n]"},
        {"[\n  1, // one\n  2\n]", [](Json& j) { j.erase(1); }, "[\n  1 // one\n]"},
        {"{\n  \"a\": 1, // one\n  \"k\": 2, // two\n  \"b\": 3\n}", [](Json& j) { j.erase("k"); },
         "{\n  \"a\": 1, // one\n  \"b\": 3\n}"},
        // A line comment after the last member of an object on one line: what follows it starts
        // a line of its own instead of being commented out.
        {"{ \"n\": -5//\n}", [](Json& j) { j["b"] = 2; }, "{ \"n\": -5,//\n \"b\": 2\n}"},
        {"[ 1 // one\n]", [](Json& j) { j.push_back(2); }, "[ 1, // one\n 2\n]"},
        // A block comment over several lines is never cut at a line break inside it.
        {"{\n  \"a\": 1 /* x\n y */\n}", [](Json& j) { j["b"] = 2; },
         "{\n  \"a\": 1, /* x\n y */\n  \"b\": 2\n}"},
        {"{\n  \"a\": 1, /* x\n y */\n  \"b\": 2\n}", [](Json& j) { j.erase("b"); },
         "{\n  \"a\": 1 /* x\n y */\n}"},
    };
    for (const Case& c : cases) {
        auto document = parse_json_document(c.text, kHarnessJsonDepth, true);
        ASSERT_TRUE(document.has_value()) << c.text;
        Json value = json_value(*document);
        c.edit(value);
        const std::string edited = edited_json_text(*document, value);
        EXPECT_EQ(edited, c.edited) << c.text;
        const auto again = parse_json_document(edited, kHarnessJsonDepth, true);
        ASSERT_TRUE(again.has_value()) << edited;
        EXPECT_EQ(json_value(*again), value) << edited;
    }
}

}  // namespace
}  // namespace kiv
