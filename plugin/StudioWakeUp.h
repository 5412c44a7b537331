#pragma once

namespace tolv::bridge
{

/**
    Starts the studio application in the background when this host is no plug-in scanner or
    validator, the studio does not run, the user has not quit it from its menu and it can be
    found. Every failure ends the attempt silently. Message thread only; it refers to no
    processor, so it may run after the processor that asked for it is gone.
*/
void wakeStudioAppSilently();

} // namespace tolv::bridge
