#pragma once

// Test support for users of a directory service (sssd, LDAP): a name service module that finds
// its one user and that user's private group by id and by name and lists neither, made the
// second source of users and groups in a machine of the test's own.

#include "DirectoryServiceUser.h"
#include "PrivateMachine.h"

#include <sys/mount.h>

namespace tolv::app::test
{

/** The module's bytes, read as the tests start: a machine of the test's own hides a build tree
    that lies below /tmp. */
inline const std::string directoryServiceModule = readFile (TOLV_DIRECTORY_SERVICE_MODULE);

/** The directory service beside the files, in the machine the test has entered, for as long as it
    exists: programs the test starts find the module through LD_LIBRARY_PATH. */
class DirectoryService
{
public:
    static constexpr uid_t id = TOLV_DIRECTORY_USER_ID;
    static fs::path home() { return TOLV_DIRECTORY_USER_HOME; }

    DirectoryService()
    {
        fs::create_directories (folder);
        std::ofstream (folder / ("libnss_" TOLV_DIRECTORY_SERVICE ".so.2"), std::ios::binary) << directoryServiceModule;
        std::ofstream (folder / "nsswitch.conf") << "passwd: files " TOLV_DIRECTORY_SERVICE "\ngroup: files " TOLV_DIRECTORY_SERVICE "\n";
        ready = ! directoryServiceModule.empty()
             && ::mount ((folder / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
    }

    bool available() const { return ready; }

private:
    const fs::path folder = "/tmp/name-service";
    ScopedEnvironment libraryPath { "LD_LIBRARY_PATH", folder.string() };
    bool ready = false;
};

} // namespace tolv::app::test
