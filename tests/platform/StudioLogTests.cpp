// The studio's log takes a line only into a regular file of the user's: a fifo, another user's
// file or a link in its place gets nothing, and the writer never waits for a reader.

#include "ScopedEnvironment.h"
#include "StudioLog.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{
namespace fs = std::filesystem;
using tolv::app::test::ScopedEnvironment;
using tolv::studio::test::readFile;
using tolv::studio::test::TemporaryFolder;

struct LogCase
{
    const char* name;
    const char* kind;  // what is in the log's place: "file" of the user's, "fifo" with a reader, "file of another user", "link" to a file
    bool written;
};

class StudioLogPlaces : public ::testing::TestWithParam<LogCase>
{
protected:
    TemporaryFolder folder;
    ScopedEnvironment state { "XDG_STATE_HOME", folder.path().string() };
};

TEST_P (StudioLogPlaces, OnlyARegularFileOfTheUsersTakesTheLine)
{
    const std::string kind = GetParam().kind;
    const auto log = tolv::app::studioLogFile();
    const auto target = folder.path() / "elsewhere";
    std::ofstream (target) << "before\n";
    int reader = -1;

    if (kind == "fifo")
    {
        ASSERT_EQ (::mkfifo (log.c_str(), 0600), 0);
        reader = ::open (log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE (reader, 0);
    }
    else if (kind == "link")
    {
        fs::create_symlink (target, log);
    }
    else
    {
        if (kind == "file of another user" && ::geteuid() != 0)
            GTEST_SKIP() << "needs root, to give the log to another user";

        std::ofstream (log) << "before\n";

        if (kind == "file of another user")
        {
            ASSERT_EQ (::chown (log.c_str(), 65534, 65534), 0);
        }
    }

    EXPECT_EQ (tolv::app::appendToStudioLog ("The studio cannot start"), GetParam().written);

    if (reader >= 0)
    {
        char buffer[64];
        EXPECT_LE (::read (reader, buffer, sizeof buffer), 0) << "the fifo got the line";
        ::close (reader);
        return;
    }

    EXPECT_EQ (readFile (target), "before\n");
    const auto text = readFile (log);
    EXPECT_EQ (text.find ("The studio cannot start") != std::string::npos, GetParam().written) << text;
}

INSTANTIATE_TEST_SUITE_P (Places, StudioLogPlaces, ::testing::Values (
    LogCase { "ARegularFileOfTheUsers", "file", true },
    LogCase { "AFifoWithAReader", "fifo", false },
    LogCase { "AFileOfAnotherUser", "file of another user", false },
    LogCase { "ALinkToAFile", "link", false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

} // namespace
