#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kiv/list.hpp"
#include "kiv/stop.hpp"
#include "store/spool.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

// The id is shown lossily, but the spool must be sought through the entry itself: going by the
// converted name would create a second directory under that name.
TEST(ListPosix, NonUtf8NameIsShownLossilyWithoutReachingForTheConvertedName) {
    test::ScratchHome home;
    const std::string raw =
        "bad\xff"
        "name";
    const std::string lossy = "bad\xEF\xBF\xBDname";
    test::write_text(home.kivery() / Path(raw) / "ready", "");
    {
        auto spool = test::create_spool(home.kivery() / Path(raw));
        ASSERT_TRUE(spool.has_value()) << spool.error().message;
        ASSERT_TRUE(
            spool->db().exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', 0)"));
    }

    const ListOutcome outcome = list_result(false, false, false);
    ASSERT_EQ(outcome.online.size(), 1U);
    EXPECT_EQ(outcome.online[0].id, lossy);
    EXPECT_EQ(outcome.online[0].pending, 1U);
    EXPECT_FALSE(path_exists(home.kivery() / Path(lossy)));
}

// Every directory of the kivery is a perch, a linked one too; removing one that has no info
// file takes the link away and leaves what it names, whose files are not kiv's to delete, but
// not the marker the stop wrote there itself.
TEST(ListPosix, ALinkedPerchIsListedAndStoppingAllRemovesOnlyTheLink) {
    test::ScratchHome home;
    const Path elsewhere = home.root() / "elsewhere";
    test::write_text(elsewhere / "ready", "");
    test::write_text(elsewhere / "notes.txt", "mine");
    std::filesystem::create_directories(home.kivery());
    std::filesystem::create_directory_symlink(elsewhere, home.kivery() / "linked");

    const ListOutcome outcome = list_result(false, false, false);
    ASSERT_EQ(outcome.online.size(), 1U);
    EXPECT_EQ(outcome.online[0].id, "linked");

    const StopOutcome stopped = stop_all();
    EXPECT_EQ(stopped.stopped, std::vector<std::string>{"linked"});
    EXPECT_FALSE(std::filesystem::is_symlink(home.kivery() / "linked"));
    EXPECT_TRUE(std::filesystem::is_directory(elsewhere));
    EXPECT_EQ(test::read_text(elsewhere / "notes.txt"), "mine");
    EXPECT_FALSE(path_exists(elsewhere / "poison")) << "the stop's own marker outlived the link";
}

}  // namespace
}  // namespace kiv
