#include "DesktopOpener.h"
#include "TemporaryFolder.h"
#include "XdgOpenRecorder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

namespace
{
using tolv::app::test::ScopedEnvironment;
using tolv::app::test::XdgOpenRecorder;
using tolv::studio::test::TemporaryFolder;
using tolv::studio::test::writeFile;

class DesktopOpenerTest : public testing::Test
{
protected:
    std::vector<XdgOpenRecorder::Launch> waitForLaunches (std::size_t count) const { return recorder.waitForLaunches (count); }

    TemporaryFolder folder;
    XdgOpenRecorder recorder { folder.path() };
    ScopedEnvironment home { "HOME", folder.path().c_str() };
};

TEST_F (DesktopOpenerTest, AnAddressReachesXdgOpenAsOneArgumentInADetachedSession)
{
    // A descriptor without close-on-exec, as a lock or a socket of the studio might be.
    const int leaked = ::dup2 (::open ("/dev/null", O_RDONLY), 57);
    ASSERT_EQ (leaked, 57);

    const std::string address = "https://releases.example.com/dravlin/0.2.0?platform=macos-arm64&from=studio#notes";
    ASSERT_TRUE (tolv::app::openWebAddress (address));
    ::close (leaked);

    // The child in between was reaped before the call returned, and the program is no child of ours.
    errno = 0;
    int status = 0;
    EXPECT_EQ (::waitpid (-1, &status, WNOHANG), -1);
    EXPECT_EQ (errno, ECHILD);

    const auto launches = waitForLaunches (1);
    ASSERT_EQ (launches.size(), 1u);
    const auto& launch = launches.front();
    EXPECT_EQ (launch.arguments, std::vector<std::string> { address });
    EXPECT_EQ (launch.fields.at ("argc"), "1");
    EXPECT_NE (launch.fields.at ("ppid"), std::to_string (::getpid()));
    EXPECT_EQ (launch.fields.at ("sid"), launch.fields.at ("pid"));

    std::istringstream descriptors (launch.fields.at ("fds"));
    for (std::string descriptor; descriptors >> descriptor;)
        EXPECT_NE (descriptor, "57");
}

struct AddressCase
{
    const char* address;
    bool openable;
};

TEST_F (DesktopOpenerTest, OnlyHttpsOrLoopbackHttpAddressesWithoutShellCharactersOpen)
{
    const AddressCase cases[] = {
        { "https://example.com", true },
        { "HTTPS://Example.com:443/release/notes?v=0.2.0&build=19#top", true },
        { "https://example.com/a_(b)~c!*+,=%20", true },
        { "http://127.0.0.1:8080/download", true },
        { "http://127.1.2.3/", true },
        { "http://localhost/notes", true },
        { "http://LOCALHOST:9/", true },
        { "http://[::1]:8080/", true },
        { "https://[2001:db8::1]/x", true },

        { "", false },
        { "file:///etc/passwd", false },
        { "FILE:///home/user/.ssh/id_rsa", false },
        { "javascript:alert(1)", false },
        { "ftp://example.com/file", false },
        { "example.com/download", false },
        { "//example.com/download", false },
        { "https:example.com", false },
        { "https:///download", false },
        { "https://:443/download", false },
        { "http://example.com/download", false },
        { "http://128.0.0.1/", false },
        { "http://127.0.0.256/", false },
        { "http://127.0.0/", false },
        { "http://127.0.0.1.example.com/", false },
        { "http://[::2]/", false },
        { "http://127.0.0.1@example.com/", false },
        { "https://user:secret@example.com/", false },
        { "https://example.com:https/", false },
        { "https://example.com:123456/", false },
        { "https://example.com/$(touch pwned)", false },
        { "https://example.com/`id`", false },
        { "https://example.com/a;id", false },
        { "https://example.com/a|id", false },
        { "https://example.com/'quoted'", false },
        { "https://example.com/\"quoted\"", false },
        { "https://example.com/a b", false },
        { "https://example.com/a\\b", false },
        { "https://example.com/a\nb", false },
        { "https://example.com/<script>", false },
        { "https://exämple.com/", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.address);
        EXPECT_EQ (tolv::app::isOpenableWebAddress (c.address), c.openable);
        if (! c.openable)
        {
            EXPECT_FALSE (tolv::app::openWebAddress (c.address));
        }
    }

    // None of the refused ones started the program: the one open that follows is the only one.
    ASSERT_TRUE (tolv::app::openWebAddress ("https://example.com/after"));
    const auto launches = waitForLaunches (1);
    ASSERT_EQ (launches.size(), 1u);
    EXPECT_EQ (launches.front().arguments, std::vector<std::string> { "https://example.com/after" });
}

TEST_F (DesktopOpenerTest, RevealOpensTheFolderThatHoldsTheFileVerbatim)
{
    const auto song = folder.path() / "library" / "Song $(touch pwned); `id` (240101)";
    writeFile (song / "Master" / "00-TOLV Master.wav", "RIFF");

    ASSERT_TRUE (tolv::app::revealInFileManager (song / "Master" / "00-TOLV Master.wav"));
    ASSERT_TRUE (tolv::app::revealInFileManager (song));
    EXPECT_FALSE (tolv::app::revealInFileManager (song / "Master" / "missing.wav"));

    const auto launches = waitForLaunches (2);
    ASSERT_EQ (launches.size(), 2u);
    std::multiset<std::string> opened;
    for (const auto& launch : launches)
    {
        ASSERT_EQ (launch.arguments.size(), 1u);
        opened.insert (launch.arguments.front());
    }
    EXPECT_EQ (opened, (std::multiset<std::string> { (song / "Master").string(), song.string() }));
    EXPECT_FALSE (std::filesystem::exists (folder.path() / "pwned"));
}

TEST_F (DesktopOpenerTest, RevealOfARelativePathOpensItsAbsoluteFolder)
{
    writeFile (folder.path() / "take.wav", "RIFF");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path (folder.path());
    const bool revealed = tolv::app::revealInFileManager ("take.wav");
    std::filesystem::current_path (previous);

    ASSERT_TRUE (revealed);
    const auto launches = waitForLaunches (1);
    ASSERT_EQ (launches.size(), 1u);
    EXPECT_EQ (launches.front().arguments, std::vector<std::string> { folder.path().string() });
}

TEST_F (DesktopOpenerTest, WithoutXdgOpenNothingOpensAndTheCallSaysSo)
{
    const auto empty = folder.path() / "empty-bin";
    std::filesystem::create_directories (empty);
    ScopedEnvironment noOpener ("PATH", empty.c_str());
    writeFile (folder.path() / "take.wav", "RIFF");

    EXPECT_FALSE (tolv::app::openWebAddress ("https://example.com/"));
    EXPECT_FALSE (tolv::app::revealInFileManager (folder.path() / "take.wav"));
}

TEST_F (DesktopOpenerTest, AProgramThatCannotBeExecutedIsReportedAsNotStarted)
{
    // Found on PATH but refused by exec: the failure crosses back from the grandchild.
    writeFile (folder.path() / "bin/xdg-open", "#!/nonexistent/interpreter\n");
    std::filesystem::permissions (folder.path() / "bin/xdg-open", std::filesystem::perms::owner_all);
    const auto binPath = (folder.path() / "bin").string();
    ScopedEnvironment brokenOpener ("PATH", binPath.c_str());

    EXPECT_FALSE (tolv::app::openWebAddress ("https://example.com/"));
    errno = 0;
    int status = 0;
    EXPECT_EQ (::waitpid (-1, &status, WNOHANG), -1);
    EXPECT_EQ (errno, ECHILD);
}
} // namespace
