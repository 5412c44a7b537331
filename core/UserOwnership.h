#pragma once

#include <sys/stat.h>

namespace tolv::studio
{

/** Whether a file or folder counts as the user's own: the one rule every check of the library
    uses before it writes into, or removes from, an entry it did not just make itself. */
bool isUsersOwn (const struct stat& status) noexcept;

} // namespace tolv::studio
