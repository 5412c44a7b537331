#pragma once

// Failures of the capture transport that its users tell apart from the others, each carrying the
// text to show.

#include <stdexcept>

namespace velmoran::bridge
{

/** A ring that another process (another studio of this user) reads: each ring has one reading
    process, the first to open it, for as long as it keeps it open. */
class RingHeldElsewhere : public std::runtime_error
{
public:
    RingHeldElsewhere() : std::runtime_error ("TOLV capture channel is read by another studio") {}
};

/** The registry's name is taken by an object of another user. The name follows from the user's
    id, so another user can make it first; only its owner or an administrator can remove it, and
    a restart of the computer clears it. The text names the user and says what to do. */
class RegistryHeldByAnotherUser : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace velmoran::bridge
