// The automatic-launch marker as the studio writes and removes it, under a configuration folder
// of the test's own.

#include "StudioIntegration.h"
#include "TemporaryFolder.h"
#include "UserFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
namespace fs = std::filesystem;
using tolv::studio::test::TemporaryFolder;

// Points XDG_CONFIG_HOME at a folder of the test's own, so the marker is expected under
// config/TOLV inside the temporary folder.
class AutomaticLaunchMarker : public ::testing::Test
{
protected:
    AutomaticLaunchMarker() { ::setenv ("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1); }
    // The variable is unset rather than restored, so any value it had before the test is gone
    // afterwards.
    ~AutomaticLaunchMarker() override { ::unsetenv ("XDG_CONFIG_HOME"); }

    std::vector<fs::path> markerFolderEntries() const
    {
        std::vector<fs::path> entries;
        // Throws if the folder does not exist; each caller has the folder made first through
        // setAutomaticLaunchSuppressed.
        for (const auto& entry : fs::directory_iterator (marker.parent_path()))
            entries.push_back (entry.path());
        return entries;
    }

    TemporaryFolder folder;
    fs::path marker = folder.path() / "config" / "TOLV" / ".automatic-launch-disabled";
};

TEST_F (AutomaticLaunchMarker, SetTwiceLeavesOneEmptyFile)
{
    ASSERT_EQ (tolv::app::automaticLaunchMarkerFile(), marker);

    tolv::app::setAutomaticLaunchSuppressed (true);
    tolv::app::setAutomaticLaunchSuppressed (true);

    EXPECT_TRUE (fs::is_regular_file (marker));
    EXPECT_EQ (fs::file_size (marker), 0u);
    EXPECT_EQ (markerFolderEntries(), std::vector<fs::path> { marker }) << "no temporary file left";

    tolv::app::setAutomaticLaunchSuppressed (false);
    EXPECT_FALSE (fs::exists (marker));
}

TEST_F (AutomaticLaunchMarker, RemovingAMissingMarkerSucceedsAndStillMakesTheFolder)
{
    tolv::app::setAutomaticLaunchSuppressed (false);

    EXPECT_TRUE (fs::is_directory (marker.parent_path()));
    EXPECT_FALSE (fs::exists (marker));
}

TEST_F (AutomaticLaunchMarker, AFolderThatCannotBeMadeIsReportedByNothing)
{
    // A file in the TOLV folder's place makes creating the folder fail. Both calls are expected
    // neither to throw nor to replace the file.
    tolv::studio::test::writeFile (folder.path() / "config" / "TOLV", "a file in the folder's place");

    tolv::app::setAutomaticLaunchSuppressed (true);
    tolv::app::setAutomaticLaunchSuppressed (false);

    EXPECT_TRUE (fs::is_regular_file (folder.path() / "config" / "TOLV"));
}

} // namespace
