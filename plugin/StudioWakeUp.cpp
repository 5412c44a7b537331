#include "StudioWakeUp.h"

#include "StudioInstance.h"
#include "StudioWaker.h"

namespace tolv::bridge
{

void wakeStudioAppSilently()
{
    // One for every instance in this host process, so that a studio one of them started, still
    // too young to answer on its channel, is not started again by the next.
    static app::StudioWaker waker;

    try
    {
        waker.wake (app::currentProcessNames(), [] { return app::isStudioRunning(); });
    }
    catch (...)
    {
        // Nothing a host should ever see: the next prepare cycle tries again.
    }
}

} // namespace tolv::bridge
