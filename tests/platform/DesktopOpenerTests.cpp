#include "DesktopOpener.h"
#include "TemporaryFolder.h"
#include "XdgOpenRecorder.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

// glibc 2.36 declares pidfd_open without C linkage for C++.
extern "C"
{
#include <sys/pidfd.h>
}

#include <cerrno>
#include <optional>
#include <set>
#include <vector>

namespace
{
using tolv::app::test::ScopedEnvironment;
using tolv::app::test::XdgOpenRecorder;
using tolv::studio::test::TemporaryFolder;
using tolv::studio::test::writeFile;

/** Lets a held stand-in opener go at the end of a test and waits until it has ended: it is no
    child of ours, so it is watched through a process descriptor. */
class OpenerEnd
{
public:
    OpenerEnd (pid_t pid, std::filesystem::path releaseFile)
        : descriptor (pidfd_open (pid, 0)), release (std::move (releaseFile))
    {
    }

    ~OpenerEnd()
    {
        writeFile (release, "");
        if (descriptor < 0)
            return;

        pollfd ended { descriptor, POLLIN, 0 };
        EXPECT_EQ (::poll (&ended, 1, 20000), 1) << "the stand-in opener did not end once released";
        ::close (descriptor);
    }

    OpenerEnd (const OpenerEnd&) = delete;
    OpenerEnd& operator= (const OpenerEnd&) = delete;

    bool stillRunning() const
    {
        pollfd ended { descriptor, POLLIN, 0 };
        return descriptor >= 0 && ::poll (&ended, 1, 0) == 0;
    }

private:
    int descriptor;
    std::filesystem::path release;
};

class DesktopOpenerTest : public testing::Test
{
protected:
    std::vector<XdgOpenRecorder::Launch> waitForLaunches (std::size_t count) const { return recorder.waitForLaunches (count); }

    /** Puts an xdg-open of this script alone on PATH for the rest of the test. */
    void useOpener (const std::string& script)
    {
        writeFile (folder.path() / "bin/xdg-open", script);
        std::filesystem::permissions (folder.path() / "bin/xdg-open", std::filesystem::perms::owner_all);
        openerPath.emplace ("PATH", (folder.path() / "bin").string());
    }

    TemporaryFolder folder;
    XdgOpenRecorder recorder { folder.path() };
    ScopedEnvironment home { "HOME", folder.path().c_str() };
    std::optional<ScopedEnvironment> openerPath;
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
            const auto result = tolv::app::openWebAddress (c.address);
            EXPECT_FALSE (result);
            EXPECT_EQ (result.problem, "Only https addresses, and http addresses of this computer, are opened.");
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
    const auto missing = tolv::app::revealInFileManager (song / "Master" / "missing.wav");
    EXPECT_FALSE (missing);
    EXPECT_EQ (missing.problem, "It does not exist.");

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
    const auto revealed = tolv::app::revealInFileManager ("take.wav");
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

    for (const auto& result : { tolv::app::openWebAddress ("https://example.com/"),
                                tolv::app::revealInFileManager (folder.path() / "take.wav") })
    {
        EXPECT_FALSE (result);
        EXPECT_EQ (result.problem, "xdg-open, which opens folders and web pages on this desktop, was not found. It comes with xdg-utils.");
    }
}

TEST_F (DesktopOpenerTest, AProgramThatCannotBeExecutedIsReportedAsNotStarted)
{
    // Found on PATH but refused by exec: the failure crosses back from the grandchild.
    useOpener ("#!/nonexistent/interpreter\n");

    const auto result = tolv::app::openWebAddress ("https://example.com/");
    EXPECT_FALSE (result);
    EXPECT_EQ (result.problem, "xdg-open could not be started: No such file or directory.");
    errno = 0;
    int status = 0;
    EXPECT_EQ (::waitpid (-1, &status, WNOHANG), -1);
    EXPECT_EQ (errno, ECHILD);
}

struct EndCase
{
    const char* status;  // what the stand-in ends with
    bool opened;
    const char* problem;
};

TEST_F (DesktopOpenerTest, HowXdgOpenEndsDecidesWhetherTheItemOpenedAndWhatTheUserIsTold)
{
    writeFile (folder.path() / "take.wav", "RIFF");
    const EndCase cases[] {
        { "0", true, "" },
        { "2", false, "It does not exist (xdg-open status 2)." },
        { "3", false, "No program to open it is set up on this desktop (xdg-open status 3)." },
        { "4", false, "The program that should open it reported a failure (xdg-open status 4)." },
        { "1", false, "xdg-open ended with status 1." },
        { "77", false, "xdg-open ended with status 77." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.status);
        ScopedEnvironment status ("XDG_OPEN_STATUS", c.status);
        for (const auto& result : { tolv::app::openWebAddress ("https://example.com/"),
                                    tolv::app::revealInFileManager (folder.path() / "take.wav") })
        {
            EXPECT_EQ (result.opened, c.opened);
            EXPECT_EQ (result.problem, c.problem);
        }
    }

    // Killed while it opens: said so, and the watcher between reaped as always.
    useOpener ("#!/bin/sh\nkill -9 $$\n");
    const auto killed = tolv::app::openWebAddress ("https://example.com/");
    EXPECT_FALSE (killed);
    EXPECT_EQ (killed.problem, "xdg-open was ended by signal 9.");
    int status = 0;
    EXPECT_EQ (::waitpid (-1, &status, WNOHANG), -1);
}

TEST_F (DesktopOpenerTest, AnOpenerStillAtWorkWhenItsTimeIsUpCountsAsOpenedAndRunsOn)
{
    // As xdg-open runs a file manager in the foreground: it ends only when the file is there.
    const auto release = folder.path() / "release";
    ScopedEnvironment hold ("XDG_OPEN_HOLD", release.c_str());
    writeFile (folder.path() / "take.wav", "RIFF");

    const auto result = tolv::app::revealInFileManager (folder.path() / "take.wav", std::chrono::milliseconds (200));
    EXPECT_TRUE (result);
    EXPECT_EQ (result.problem, "");
    const auto launches = waitForLaunches (1);
    ASSERT_EQ (launches.size(), 1u);
    const auto pid = std::stoi (launches.front().fields.at ("pid"));
    const OpenerEnd end (pid, release);
    EXPECT_TRUE (end.stillRunning()) << "the opener runs on";

    // Neither it nor the watcher between is a child of ours.
    int status = 0;
    EXPECT_EQ (::waitpid (-1, &status, WNOHANG), -1);
}
} // namespace
