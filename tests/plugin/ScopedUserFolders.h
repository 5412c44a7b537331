#pragma once

// Gives a test user folders of its own: HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR point into a
// fresh temporary folder while it lives, so the plug-in reads (and the test writes) a song
// identity catalog that is the test's alone.

#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"
#include "UserFolders.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolv::testing
{

class ScopedUserFolders
{
public:
    ScopedUserFolders()
    {
        for (const auto& [name, sub] : { std::pair { "HOME", "home" }, std::pair { "XDG_CONFIG_HOME", "config" }, std::pair { "XDG_RUNTIME_DIR", "runtime" } })
        {
            const auto path = folder.path() / sub;
            std::filesystem::create_directories (path);
            std::filesystem::permissions (path, std::filesystem::perms::owner_all);
            variables.push_back (std::make_unique<tolv::app::test::ScopedEnvironment> (name, path.string()));
        }
    }

    ScopedUserFolders (const ScopedUserFolders&) = delete;
    ScopedUserFolders& operator= (const ScopedUserFolders&) = delete;

    const std::filesystem::path& root() const noexcept { return folder.path(); }

    /** Publishes a catalog as the studio does: the whole text under a temporary name, then a
        rename, so that a plug-in reading at the same moment sees the old or the new file. */
    static void publishCatalog (const std::string& text)
    {
        const auto catalog = tolv::app::songIdentityCatalogFile();
        auto temporary = catalog;
        temporary += ".tmp";
        tolv::studio::test::writeFile (temporary, text);
        std::filesystem::rename (temporary, catalog);
    }

    /** One catalog line: identity, date, name, has-audio flag ("" leaves the line at three
        fields) and folder, TAB-separated, ending in LF. */
    static std::string catalogLine (const std::string& identity, const std::string& date, const std::string& name,
                                    const std::string& hasAudio = "1", const std::string& folder = {})
    {
        auto line = identity + "\t" + date + "\t" + name;
        if (! hasAudio.empty())
            line += "\t" + hasAudio + "\t" + folder;
        return line + "\n";
    }

private:
    tolv::studio::test::TemporaryFolder folder;
    std::vector<std::unique_ptr<tolv::app::test::ScopedEnvironment>> variables;
};

} // namespace tolv::testing
