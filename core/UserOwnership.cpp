#include "UserOwnership.h"

#include <unistd.h>

namespace tolv::studio
{

bool isUsersOwn (const struct stat& status) noexcept
{
    return status.st_uid == ::geteuid();
}

} // namespace tolv::studio
