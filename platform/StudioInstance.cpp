#include "StudioInstance.h"

#include "StudioPlaces.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace tolv::app::places;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace tolv::app
{
namespace
{
    // A request is one kind byte and, for a command line, its bytes; the answer is "OK".
    constexpr char commandLineRequest = 'C';
    constexpr char pingRequest = 'P';
    constexpr std::size_t maximumRequestSize = 64 * 1024;
    constexpr auto requestTimeout = 2s;

    // The socket's address through the opened folder: a home folder's path may be longer than an
    // address holds.
    sockaddr_un channelAddress (const Descriptor& folder, const std::string& name)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const auto text = "/proc/self/fd/" + std::to_string (folder.get()) + "/" + name;

        if (text.size() >= sizeof (address.sun_path))
            throw std::runtime_error ("The studio's channel name is too long: " + name);

        std::memcpy (address.sun_path, text.c_str(), text.size() + 1);
        return address;
    }

    uid_t peerUser (int socket)
    {
        ucred credentials {};
        socklen_t size = sizeof (credentials);

        if (::getsockopt (socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
            return static_cast<uid_t> (-1);

        return credentials.uid;
    }

    int millisecondsUntil (Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        return left > 0 ? static_cast<int> (left) : 0;
    }

    // Waits for one event on the descriptor; false at the deadline or on an error.
    bool waitFor (int fd, short events, Clock::time_point deadline)
    {
        pollfd entry { fd, events, 0 };

        for (;;)
        {
            const int ready = ::poll (&entry, 1, millisecondsUntil (deadline));

            if (ready > 0)
                return true;

            if (ready == 0 || errno != EINTR)
                return false;
        }
    }

    bool sendAll (int socket, const std::string& bytes, Clock::time_point deadline)
    {
        std::size_t sent = 0;

        while (sent < bytes.size())
        {
            if (! waitFor (socket, POLLOUT, deadline))
                return false;

            const auto written = ::send (socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);

            if (written < 0 && errno != EINTR && errno != EAGAIN)
                return false;

            if (written > 0)
                sent += static_cast<std::size_t> (written);
        }
        return true;
    }

    // Everything the peer sends until it shuts its side, up to the limit; false past the limit,
    // at the deadline or on an error.
    bool receiveAll (int socket, std::string& bytes, std::size_t limit, Clock::time_point deadline)
    {
        char buffer[4096];

        for (;;)
        {
            if (! waitFor (socket, POLLIN, deadline))
                return false;

            const auto received = ::recv (socket, buffer, sizeof (buffer), 0);

            if (received == 0)
                return true;

            if (received < 0)
            {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return false;
            }

            bytes.append (buffer, static_cast<std::size_t> (received));

            if (bytes.size() > limit)
                return false;
        }
    }

    // The studio's lock, or nothing while another studio holds it. A studio that ends removes its
    // lock file while it still holds the lock, so a lock taken on a file that has meanwhile left
    // its name is let go and the file now under the name is tried.
    Descriptor takeLock (const StudioPlace& place)
    {
        for (;;)
        {
            Descriptor lock (::openat (place.folder.get(), place.lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));

            if (! lock)
                throw UnusablePlace (systemError ("open", place.lockPath()).what());

            if (::flock (lock.get(), LOCK_EX | LOCK_NB) != 0)
            {
                if (errno == EWOULDBLOCK)
                    return {};

                throw UnusablePlace (systemError ("flock", place.lockPath()).what());
            }

            struct stat held {}, named {};

            if (::fstat (lock.get(), &held) == 0 && ::fstatat (place.folder.get(), place.lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
                && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            {
                // The machine whose studio holds it: see namesAnotherMachine.
                const auto machine = machineIdentity();
                if (::ftruncate (lock.get(), 0) == 0)
                    [[maybe_unused]] const auto written = ::pwrite (lock.get(), machine.data(), machine.size(), 0);

                return lock;
            }
        }
    }

    // A studio of this build names its machine in every lock it holds: one naming another machine
    // is that machine's studio, in a home folder both share, which reads that machine's rings and
    // whose channel does not reach this one. Earlier builds named nothing.
    bool namesAnotherMachine (const StudioPlace& place)
    {
        const Descriptor lock (::openat (place.folder.get(), place.lockName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        char text[64];
        const auto size = lock ? ::pread (lock.get(), text, sizeof (text), 0) : -1;
        return size > 0 && std::string (text, static_cast<std::size_t> (size)) != machineIdentity();
    }

    // A place whose lock the studio holds, and its channel once it listens there.
    struct HeldPlace
    {
        StudioPlace place;
        Descriptor lock;
        Descriptor listener;
    };

    // The channel goes before the lock, so a later studio never removes a live channel. The lock
    // file goes while it is still locked (see takeLock), so that none is left behind.
    void letGo (std::vector<HeldPlace>& held)
    {
        for (const auto& each : held)
        {
            if (each.listener)
                ::unlinkat (each.place.folder.get(), each.place.channelName.c_str(), 0);

            ::unlinkat (each.place.folder.get(), each.place.lockName.c_str(), 0);
        }
        held.clear();
    }

    // Takes the lock of every other place where a studio may run, this build's or an earlier
    // one's, so that no later launch of either starts a second studio beside this one; false when
    // another studio of this machine holds one. A place this user cannot lock now is passed over:
    // no studio can run there either.
    bool holdTheOtherPlaces (std::vector<HeldPlace>& held)
    {
        for (auto& place : existingPlaces (true))
        {
            if (std::any_of (held.begin(), held.end(), [&] (const HeldPlace& each) { return sameLock (each.place, place); }))
                continue;

            Descriptor lock;

            try
            {
                lock = takeLock (place);
            }
            catch (const std::runtime_error&)
            {
                continue;
            }

            if (lock)
                held.push_back ({ std::move (place), std::move (lock), {} });
            else if (! namesAnotherMachine (place))
                return false;
        }
        return true;
    }

    // Answers on the place's channel; false when it cannot.
    bool listenAt (HeldPlace& held)
    {
        const auto& place = held.place;
        const auto address = channelAddress (place.folder, place.channelName);

        // Holding the lock, any channel file left here belongs to a studio that has ended.
        ::unlinkat (place.folder.get(), place.channelName.c_str(), 0);
        Descriptor listener (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));

        if (! listener || ::bind (listener.get(), reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
            return false;

        held.listener = std::move (listener);
        return ::fchmodat (place.folder.get(), place.channelName.c_str(), 0600, 0) == 0 && ::listen (held.listener.get(), 16) == 0;
    }

    // One request on a connected channel.
    bool request (const Descriptor& socket, char kind, const std::string& payload, Clock::time_point deadline)
    {
        std::string answer;
        return peerUser (socket.get()) == ::geteuid()
            && sendAll (socket.get(), std::string (1, kind) + payload, deadline)
            && ::shutdown (socket.get(), SHUT_WR) == 0
            && receiveAll (socket.get(), answer, 2, deadline) && answer == "OK";
    }

    // The channel of the first place where a studio listens; nothing when none does.
    Descriptor connectToStudio()
    {
        for (const auto& place : existingPlaces())
        {
            Descriptor socket (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));

            try
            {
                const auto address = channelAddress (place.folder, place.channelName);

                if (socket && ::connect (socket.get(), reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
                    return socket;
            }
            catch (const std::runtime_error&)
            {
            }
        }
        return {};
    }

    // One request to the running studio, wherever it keeps its channel. A studio that has just
    // taken its lock may not listen yet, so a missing or refusing channel is tried again until
    // the time-out when asked to.
    bool ask (char kind, const std::string& payload, std::chrono::milliseconds timeout, bool retry)
    {
        const auto deadline = Clock::now() + timeout;

        for (;;)
        {
            if (const auto socket = connectToStudio())
                return request (socket, kind, payload, deadline);

            if (! retry || Clock::now() + 20ms >= deadline)
                return false;

            std::this_thread::sleep_for (20ms);
        }
    }
} // namespace

fs::path userHomeFolder()
{
    const auto suggested = ::sysconf (_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer (suggested > 0 ? static_cast<std::size_t> (suggested) : 4096);
    passwd entry {};
    passwd* found = nullptr;
    int error = 0;

    while ((error = ::getpwuid_r (::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize (buffer.size() * 2);

    if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/')
        throw std::runtime_error ("The user database names no home folder for user " + std::to_string (::geteuid())
                                  + (error != 0 ? std::string (": ") + std::strerror (error) : std::string()));

    return entry.pw_dir;
}

fs::path studioStateFolder (const fs::path& home)
{
    return homePlace (home, true).path;
}

bool forwardCommandLineToStudio (const std::string& commandLine, std::chrono::milliseconds timeout)
{
    return ask (commandLineRequest, commandLine, timeout, true);
}

bool isStudioRunning (std::chrono::milliseconds timeout)
{
    return ask (pingRequest, {}, timeout, false);
}

//==============================================================================
class StudioInstance::Impl
{
public:
    // The first place is the studio's own; the others are held so that no other studio starts,
    // and answered alike.
    Impl (std::vector<HeldPlace> placesToHold, CommandLineHandler handlerToCall)
        : held (std::move (placesToHold)), channel (held.front().place.channelPath()), handler (std::move (handlerToCall))
    {
        int ends[2];

        if (::pipe2 (ends, O_CLOEXEC) != 0)
            throw systemError ("pipe2", channel);

        wakeRead.reset (ends[0]);
        wakeWrite.reset (ends[1]);
        thread = std::thread ([this] { serve(); });
    }

    ~Impl()
    {
        const char stop = 0;
        [[maybe_unused]] const auto ignored = ::write (wakeWrite.get(), &stop, 1);
        thread.join();
        letGo (held);
    }

    const fs::path& channelPath() const noexcept { return channel; }

private:
    void serve()
    {
        std::vector<pollfd> entries { { wakeRead.get(), POLLIN, 0 } };

        for (const auto& each : held)
            if (each.listener)
                entries.push_back ({ each.listener.get(), POLLIN, 0 });

        for (;;)
        {
            if (::poll (entries.data(), entries.size(), -1) < 0 && errno != EINTR)
                return;

            if (entries.front().revents != 0)
                return;

            for (auto entry = entries.begin() + 1; entry != entries.end(); ++entry)
                if ((entry->revents & POLLIN) != 0)
                    if (Descriptor peer (::accept4 (entry->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)); peer)
                        answer (peer.get());
        }
    }

    void answer (int peer)
    {
        if (peerUser (peer) != ::geteuid())
            return;

        const auto deadline = Clock::now() + requestTimeout;
        std::string request;

        if (! receiveAll (peer, request, maximumRequestSize + 1, deadline) || request.empty())
            return;

        if (request.front() == commandLineRequest)
        {
            if (handler)
                handler (request.substr (1));
        }
        else if (request.front() != pingRequest)
        {
            return;
        }

        sendAll (peer, "OK", deadline);
    }

    std::vector<HeldPlace> held;
    fs::path channel;
    CommandLineHandler handler;
    Descriptor wakeRead;
    Descriptor wakeWrite;
    std::thread thread;
};

namespace
{
    // A user database that names no home folder leaves the studio a place in /tmp.
    fs::path usableHomeFolder()
    {
        try
        {
            return userHomeFolder();
        }
        catch (const std::runtime_error& error)
        {
            throw UnusablePlace (error.what());
        }
    }

    // The studio of the place, or nothing when another studio runs there or elsewhere. Throws
    // UnusablePlace when the place cannot hold the lock or the channel. A channel of another place
    // that cannot be made leaves that place's lock held, answering nobody.
    std::unique_ptr<StudioInstance::Impl> claimAt (StudioPlace place, StudioInstance::CommandLineHandler& handler)
    {
        auto lock = takeLock (place);

        if (! lock)
            return nullptr;

        std::vector<HeldPlace> held;
        held.push_back ({ std::move (place), std::move (lock), {} });

        if (! holdTheOtherPlaces (held))
        {
            letGo (held);
            return nullptr;
        }

        if (! listenAt (held.front()))
        {
            const auto error = systemError ("listen", held.front().place.channelPath());
            letGo (held);
            throw UnusablePlace (error.what());
        }

        for (auto other = held.begin() + 1; other != held.end(); ++other)
        {
            try
            {
                listenAt (*other);
            }
            catch (const std::runtime_error&)
            {
            }
        }

        return std::make_unique<StudioInstance::Impl> (std::move (held), std::move (handler));
    }
} // namespace

std::unique_ptr<StudioInstance> StudioInstance::claim (CommandLineHandler handler)
{
    const auto adopt = [] (std::unique_ptr<Impl> impl)
    {
        return impl != nullptr ? std::unique_ptr<StudioInstance> (new StudioInstance (std::move (impl))) : nullptr;
    };
    std::string homeProblem, homeRemedy;

    // A home folder whose place cannot be shown to be the user's alone gives way as well.
    try
    {
        return adopt (claimAt (homePlace (usableHomeFolder(), true), handler));
    }
    catch (const UnusablePlace& error)
    {
        homeProblem = error.what();
        homeRemedy = ": make \".local/state\" in your home folder a folder you may write to";
    }
    catch (const std::runtime_error& error)
    {
        homeProblem = error.what();
    }

    try
    {
        return adopt (claimAt (temporaryPlace (true), handler));
    }
    catch (const std::runtime_error& error)
    {
        throw std::runtime_error ("The studio can keep its lock neither in your home folder (" + homeProblem + ") nor in /tmp ("
                                  + error.what() + ")" + homeRemedy);
    }
}

StudioInstance::StudioInstance (std::unique_ptr<Impl> implToOwn) : impl (std::move (implToOwn))
{
}

StudioInstance::~StudioInstance() = default;

const fs::path& StudioInstance::channelPath() const noexcept
{
    return impl->channelPath();
}

} // namespace tolv::app
