#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fatal.hpp"
#include "base/text.hpp"
#include "os/kivery.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The fatal message of `action`, or "" when it does not fail.
template <typename Action>
std::string fatal_message(Action action) {
    try {
        action();
    } catch (const FatalError& error) {
        return error.what();
    }
    return "";
}

class CurrentDirectory {
public:
    explicit CurrentDirectory(const Path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~CurrentDirectory() { fs::current_path(saved_); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    Path saved_;
};

// A system whose text is neither UTF-8 nor tidy, as Windows' ANSI text with its line break.
struct UntidyCategory : std::error_category {
    const char* name() const noexcept override { return "untidy"; }
    std::string message(int) const override { return " Bad \xFF byte.\r\n"; }
};

// An operating-system error reads the same as an Error's message and inside a fatal cause.
TEST(OsErrorText, TheErrorAndTheFatalCauseCarryOneText) {
    const UntidyCategory untidy;
    struct Case {
        std::error_code code;
        std::optional<std::string> kind;  // absent: whatever the platform maps the code to
        std::optional<std::string> text;  // absent: the platform's own
    };
    std::vector<Case> cases{
        {std::make_error_code(std::errc::no_such_file_or_directory), "NotFound", std::nullopt},
        {std::make_error_code(std::errc::permission_denied), "PermissionDenied", std::nullopt},
        {std::make_error_code(std::errc::not_a_directory), "NotADirectory", std::nullopt},
        {std::error_code(7, untidy), "Other", "Bad \uFFFD byte."},
    };
    for (const std::error_code code : test::system_error_codes())
        cases.push_back({code, std::nullopt, std::nullopt});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code.category().name()) + " " + std::to_string(c.code.value()));
        const std::string text = os_error_text(c.code);
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(is_valid_utf8(text)) << text;
        EXPECT_EQ(trim_white_space(text), text);
        if (c.text) {
            EXPECT_EQ(text, *c.text);
        }
        EXPECT_EQ(Error::os(c.code).message, text);
        const std::string cause = fatal_os_cause(c.code);
        const std::string tail = ", message: \"" + text + "\" }";
        if (c.kind) {
            EXPECT_EQ(cause, "Os { code: " + std::to_string(c.code.value()) + ", kind: " + *c.kind + tail);
        } else {
            EXPECT_TRUE(cause.starts_with("Os { code: " + std::to_string(c.code.value()) + ", kind: "))
                << cause;
            EXPECT_TRUE(cause.ends_with(tail)) << cause;
        }
    }
}

TEST(QvtHome, UsableQvtHomeIsTakenUnchangedAndCreated) {
    test::ScratchHome scratch;
    const Path nested = scratch.root() / "a" / "b";
    test::EnvOverride home("QVT_HOME", path_to_utf8(nested));
    EXPECT_EQ(qvt_home(), nested);
    EXPECT_TRUE(fs::is_directory(nested));
}

TEST(QvtHome, RelativeQvtHomeIsCreatedInTheCurrentDirectory) {
    test::ScratchHome scratch;
    test::EnvOverride home("QVT_HOME", "rel");
    const CurrentDirectory cwd(scratch.root());
    EXPECT_EQ(qvt_home(), Path("rel"));
    EXPECT_TRUE(fs::is_directory(scratch.root() / "rel"));
    EXPECT_FALSE(fs::exists(scratch.root() / "rel" / "qvt"));
}

TEST(QvtHome, EmptyQvtHomeFallsBackToTheDefault) {
    test::ScratchHome scratch;
    test::EnvOverride home("QVT_HOME", "");
    test::EnvOverride local("LOCALAPPDATA", path_to_utf8(scratch.root() / "local"));
    EXPECT_EQ(qvt_home(), default_qvt_home());
    EXPECT_TRUE(fs::is_directory(scratch.root() / "local" / "qvt"));
}

TEST(QvtHome, QvtHomeNamingAFileIsReturnedButNothingCanBeBuiltBelowIt) {
    test::ScratchHome scratch;
    const Path file = scratch.root() / "plain";
    test::write_text(file, "x");
    test::EnvOverride home("QVT_HOME", path_to_utf8(file));
    EXPECT_EQ(qvt_home(), file);
    for (const auto& [message, action] :
         {std::pair<std::string_view, Path (*)()>{"kivery", &kivery_dir}, {"status", &status_dir}}) {
        const std::string text = fatal_message(action);
        EXPECT_TRUE(text.starts_with("Failed to create " + std::string(message) + " directory: Os { code: "))
            << text;
        EXPECT_NE(text.find("kind: NotADirectory, message: \""), std::string::npos) << text;
    }
    EXPECT_EQ(test::read_text(file), "x");
}

TEST(QvtHome, UncreatableHomesAreFatalWithTheirOwnText) {
    test::ScratchHome scratch;
    const Path file = scratch.root() / "plain";
    test::write_text(file, "x");
    {
        test::EnvOverride home("QVT_HOME", path_to_utf8(file / "home"));
        EXPECT_TRUE(fatal_message(qvt_home).starts_with("Failed to create QVT_HOME directory: Os { code: "));
    }
    test::EnvOverride home("QVT_HOME", std::nullopt);
    test::EnvOverride local("LOCALAPPDATA", path_to_utf8(file));
    EXPECT_TRUE(fatal_message(kivery_dir).starts_with("Failed to create qvt home directory: Os { code: "));
}

TEST(Kivery, DeletedDirectoriesAreCreatedAgainAndExistingOnesKept) {
    test::ScratchHome scratch;
    const Path kivery = kivery_dir();
    EXPECT_EQ(kivery, scratch.kivery());
    test::write_text(kivery / "keep", "x");
    EXPECT_EQ(kivery_dir(), kivery);
    EXPECT_TRUE(fs::exists(kivery / "keep"));

    fs::remove_all(kivery);
    EXPECT_EQ(kivery_dir(), kivery);
    EXPECT_TRUE(fs::is_directory(kivery));

    fs::remove_all(scratch.home());
    EXPECT_EQ(status_dir(), scratch.home() / "status");
    EXPECT_TRUE(fs::is_directory(scratch.home() / "status"));
    EXPECT_FALSE(fs::exists(kivery));
}

TEST(Kivery, PerchPathsCreateNothingBelowTheKivery) {
    test::ScratchHome scratch;
    EXPECT_EQ(perch_dir("agent1"), scratch.kivery() / "agent1");
    EXPECT_EQ(ready_file("agent1"), scratch.kivery() / "agent1" / "ready");
    EXPECT_TRUE(fs::is_empty(scratch.kivery()));
}

// Any valid id is a perch id, however long; whether the system can hold it is asked apart.
TEST(Kivery, ANameTooLongIsToldWithoutCreatingAnything) {
    test::ScratchHome scratch;
    const Path kivery = kivery_dir();
    EXPECT_FALSE(name_too_long(join(kivery, "agent1")));
    EXPECT_FALSE(name_too_long(join(kivery, std::string(200, 'a'))));
    EXPECT_TRUE(name_too_long(join(kivery, std::string(256, 'a'))));
    EXPECT_TRUE(name_too_long(join(join(kivery, std::string(300, 'a')), "ready")));
    EXPECT_TRUE(is_valid_perch_id(std::string(300, 'a')));
    EXPECT_TRUE(fs::is_empty(kivery));
}

TEST(Kivery, PerchIdIsOnePlainComponent) {
    const std::pair<std::string_view, bool> cases[]{
        {"agent1", true},
        {"a.b", true},
        {"...", true},
        {".hidden", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"C:", false},
        {"a:b", false},
        {"/", false},
        {std::string_view("a\0b", 3), false},
    };
    for (const auto& [id, valid] : cases) {
        EXPECT_EQ(is_valid_perch_id(id), valid) << testing::PrintToString(std::string(id));
    }
}

TEST(FileHelpers, DirectoriesAndWholeFiles) {
    test::ScratchHome scratch;
    const Path dir = scratch.root() / "x" / "y";
    EXPECT_TRUE(kiv::create_directories(dir));
    EXPECT_TRUE(kiv::create_directories(dir));  // existing: success
    EXPECT_TRUE(kiv::is_directory(dir));

    const Path file = dir / "f";
    EXPECT_TRUE(write_file(file, "long content"));
    EXPECT_TRUE(write_file(file, "short"));
    EXPECT_EQ(read_utf8_file(file), "short");
    EXPECT_TRUE(path_exists(file));
    EXPECT_FALSE(kiv::is_directory(file));
    EXPECT_FALSE(kiv::create_directories(file));
    EXPECT_FALSE(kiv::create_directories(file / "below"));

    EXPECT_TRUE(write_file(file, ""));
    EXPECT_EQ(read_utf8_file(file), "");
    EXPECT_TRUE(write_file(file, "\xC3\x28"));
    EXPECT_EQ(read_utf8_file(file), std::nullopt);
    EXPECT_EQ(read_utf8_file(dir), std::nullopt);
    EXPECT_EQ(read_utf8_file(dir / "missing"), std::nullopt);
    EXPECT_FALSE(write_file(dir / "missing" / "f", "x"));
}

TEST(FileHelpers, Removal) {
    test::ScratchHome scratch;
    const Path dir = scratch.root() / "t";
    test::write_text(dir / "a" / "b", "x");
    EXPECT_TRUE(remove_file(dir / "a" / "b"));
    EXPECT_FALSE(path_exists(dir / "a" / "b"));
    const auto missing = remove_file(dir / "a" / "b");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(remove_file(dir / "a"));  // a directory is not a file
    EXPECT_TRUE(kiv::is_directory(dir / "a"));

    test::write_text(dir / "a" / "c" / "d", "x");
    EXPECT_TRUE(remove_tree(dir));
    EXPECT_FALSE(path_exists(dir));
    EXPECT_TRUE(remove_tree(dir));  // missing: success
}

}  // namespace
}  // namespace kiv
