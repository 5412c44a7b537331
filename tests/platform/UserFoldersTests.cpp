/*
 * Checks that the shared config folder is XDG_CONFIG_HOME when it is set, non-empty and absolute,
 * and HOME/.config in every other case. It also checks that application support, the user library,
 * the song catalog and the launch marker all lie at fixed places below that folder. Without HOME,
 * the account's own home folder still yields an absolute .config path.
 */
#include "ScopedEnvironment.h"
#include "UserFolders.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using tolv::app::test::ScopedEnvironment;

// One environment row: HOME and XDG_CONFIG_HOME as set for the test (nullptr unsets), and the
// config folder that must result.
struct FolderCase
{
    const char* name;
    const char* home;
    const char* xdgConfigHome;
    const char* expectedConfigFolder;
};

class UserFoldersTest : public testing::TestWithParam<FolderCase> {};

TEST_P (UserFoldersTest, SharedFilesFollowTheXdgConfigFolder)
{
    const auto& c = GetParam();
    // ScopedEnvironment sets or unsets the variable for this test's scope and puts the old value
    // back when it ends.
    ScopedEnvironment home ("HOME", c.home);
    ScopedEnvironment config ("XDG_CONFIG_HOME", c.xdgConfigHome);

    const std::filesystem::path folder = c.expectedConfigFolder;
    EXPECT_EQ (tolv::app::applicationSupportFolder(), folder);
    EXPECT_EQ (tolv::app::userLibraryFolder(), folder);
    EXPECT_EQ (tolv::app::songIdentityCatalogFile(), folder / "Velmoran Audio/TOLV/song-identities.tsv");
    EXPECT_EQ (tolv::app::automaticLaunchMarkerFile(), folder / "TOLV/.automatic-launch-disabled");
}

INSTANTIATE_TEST_SUITE_P (Environments, UserFoldersTest, testing::Values (
    FolderCase { "ConfigHomeSet", "/home/ann", "/tmp/run 1/config", "/tmp/run 1/config" },
    FolderCase { "ConfigHomeUnset", "/home/ann", nullptr, "/home/ann/.config" },
    FolderCase { "ConfigHomeEmpty", "/home/ann", "", "/home/ann/.config" },
    FolderCase { "ConfigHomeRelativeIsIgnored", "/home/ann", "relative/config", "/home/ann/.config" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (UserFolders, WithoutHomeTheAccountsHomeFolderIsUsed)
{
    // With both unset, only the shape of the answer is checked: the account's home differs from
    // machine to machine.
    ScopedEnvironment home ("HOME", nullptr);
    ScopedEnvironment config ("XDG_CONFIG_HOME", nullptr);

    const auto folder = tolv::app::applicationSupportFolder();
    EXPECT_TRUE (folder.is_absolute());
    EXPECT_EQ (folder.filename(), ".config");
}
} // namespace
