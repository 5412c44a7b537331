#include "StudioInstance.h"

#include "EndpointRegistry.h"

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

    std::runtime_error systemError (const std::string& call, const fs::path& path)
    {
        return std::runtime_error (call + " " + path.string() + ": " + std::strerror (errno));
    }

    /** Closes a descriptor when dropped. */
    class Descriptor
    {
    public:
        Descriptor() = default;
        explicit Descriptor (int fdToOwn) noexcept : fd (fdToOwn) {}
        Descriptor (Descriptor&& other) noexcept : fd (other.release()) {}
        Descriptor& operator= (Descriptor&& other) noexcept
        {
            reset (other.release());
            return *this;
        }
        ~Descriptor() { reset(); }

        int get() const noexcept { return fd; }
        explicit operator bool() const noexcept { return fd >= 0; }
        int release() noexcept { return std::exchange (fd, -1); }
        void reset (int newFd = -1) noexcept
        {
            if (fd >= 0)
                ::close (fd);
            fd = newFd;
        }

    private:
        int fd = -1;
    };

    // Where the studio's folder lies below the home folder, and its name.
    constexpr const char* stateFolderSteps[] = { ".local", "state", "vorn-dravlin" };

    // A folder on the way to the studio's: the user's or the system's, and writable by nobody
    // else, who could otherwise put a folder of their own in place of what lies below it.
    bool isSafeStep (const struct stat& status)
    {
        return S_ISDIR (status.st_mode) && (status.st_uid == ::geteuid() || status.st_uid == 0) && (status.st_mode & 022) == 0;
    }

    // The folder itself, not a link to it, of this user and closed to everybody else.
    bool isPrivateFolder (const struct stat& status)
    {
        return S_ISDIR (status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
    }

    std::runtime_error unsafeFolder (const fs::path& folder, const char* what)
    {
        return std::runtime_error ("The studio's folder " + folder.string() + " " + what);
    }

    fs::path stateFolderBelow (const fs::path& home)
    {
        auto folder = home;
        for (const char* step : stateFolderSteps)
            folder /= step;
        return folder;
    }

    // The studio's folder, opened and checked at every step; made when missing and asked to. Once
    // open, everything in it is reached through the descriptor, so the folder cannot be swapped
    // between the check and the use. Nothing when it is missing and not to be made.
    Descriptor openStudioFolder (const fs::path& home, bool create)
    {
        fs::path path = home;
        Descriptor folder (::open (home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

        if (! folder)
            throw systemError ("open", home);

        for (const char* step : stateFolderSteps)
        {
            struct stat status {};

            if (::fstat (folder.get(), &status) != 0)
                throw systemError ("stat", path);

            if (! isSafeStep (status))
                throw unsafeFolder (path, "must belong to this user and be writable by nobody else");

            path /= step;
            const bool last = step == std::end (stateFolderSteps)[-1];

            if (create && ::mkdirat (folder.get(), step, 0700) != 0 && errno != EEXIST)
                throw systemError ("mkdir", path);

            Descriptor next (::openat (folder.get(), step, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last ? O_NOFOLLOW : 0)));

            if (! next && errno == ENOENT && ! create)
                return {};

            if (! next && last && (errno == ELOOP || errno == ENOTDIR))
                throw unsafeFolder (path, "must be a folder, not a link");

            if (! next)
                throw systemError ("open", path);

            folder = std::move (next);
        }

        struct stat status {};

        if (::fstat (folder.get(), &status) != 0 || ! isPrivateFolder (status))
            throw unsafeFolder (path, "must be a folder of this user's own that nobody else may enter (mode 0700)");

        return folder;
    }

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

    // The lock or the channel. One studio reads one set of rings, which the capture registry of
    // this user and capture namespace names.
    std::string studioFileName (const char* extension)
    {
        auto registry = velmoran::bridge::registryName();
        std::replace (registry.begin(), registry.end(), '/', '-');
        return "tolv-studio" + registry + extension;
    }

    // The studio's lock, or nothing while another studio holds it. A studio that ends removes its
    // lock file while it still holds the lock, so a lock taken on a file that has meanwhile left
    // its name is let go and the file now under the name is tried.
    Descriptor takeLock (const Descriptor& folder, const std::string& name, const fs::path& path)
    {
        for (;;)
        {
            Descriptor lock (::openat (folder.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));

            if (! lock)
                throw systemError ("open", path);

            if (::flock (lock.get(), LOCK_EX | LOCK_NB) != 0)
            {
                if (errno == EWOULDBLOCK)
                    return {};

                throw systemError ("flock", path);
            }

            struct stat held {}, named {};

            if (::fstat (lock.get(), &held) == 0 && ::fstatat (folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
                && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                return lock;
        }
    }

    // One request to the running studio. A studio that has just taken the lock may not listen
    // yet, so a missing or refusing channel is tried again until the time-out when asked to.
    bool ask (char kind, const std::string& payload, std::chrono::milliseconds timeout, bool retry)
    {
        const auto deadline = Clock::now() + timeout;
        Descriptor folder;
        sockaddr_un address {};

        try
        {
            folder = openStudioFolder (userHomeFolder(), false);

            if (! folder)
                return false;

            address = channelAddress (folder, studioFileName (".socket"));
        }
        catch (const std::runtime_error&)
        {
            return false;
        }

        for (;;)
        {
            Descriptor socket (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));

            if (! socket)
                return false;

            if (::connect (socket.get(), reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
            {
                std::string answer;
                return peerUser (socket.get()) == ::geteuid()
                    && sendAll (socket.get(), std::string (1, kind) + payload, deadline)
                    && ::shutdown (socket.get(), SHUT_WR) == 0
                    && receiveAll (socket.get(), answer, 2, deadline) && answer == "OK";
            }

            const bool notListening = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN;

            if (! retry || ! notListening || Clock::now() + 20ms >= deadline)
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
    openStudioFolder (home, true);
    return stateFolderBelow (home);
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
    Impl (Descriptor folderToKeep, Descriptor lockToHold, std::string lockFileName, Descriptor listening,
          std::string channelFileName, fs::path channelFilePath, CommandLineHandler handlerToCall)
        : folder (std::move (folderToKeep)), lock (std::move (lockToHold)), lockName (std::move (lockFileName)),
          listener (std::move (listening)), channelName (std::move (channelFileName)),
          channel (std::move (channelFilePath)), handler (std::move (handlerToCall))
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

        // The channel goes before the lock, so a later studio never removes a live channel. The
        // lock file goes while it is still locked (see takeLock), so that none is left behind.
        ::unlinkat (folder.get(), channelName.c_str(), 0);
        ::unlinkat (folder.get(), lockName.c_str(), 0);
    }

    const fs::path& channelPath() const noexcept { return channel; }

private:
    void serve()
    {
        pollfd entries[2] = { { listener.get(), POLLIN, 0 }, { wakeRead.get(), POLLIN, 0 } };

        for (;;)
        {
            if (::poll (entries, 2, -1) < 0 && errno != EINTR)
                return;

            if (entries[1].revents != 0)
                return;

            if ((entries[0].revents & POLLIN) != 0)
                if (Descriptor peer (::accept4 (listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)); peer)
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

    Descriptor folder;
    Descriptor lock;
    std::string lockName;
    Descriptor listener;
    std::string channelName;
    fs::path channel;
    CommandLineHandler handler;
    Descriptor wakeRead;
    Descriptor wakeWrite;
    std::thread thread;
};

std::unique_ptr<StudioInstance> StudioInstance::claim (CommandLineHandler handler)
{
    const auto home = userHomeFolder();
    auto folder = openStudioFolder (home, true);
    const auto folderPath = stateFolderBelow (home);
    const auto lockName = studioFileName (".lock");
    auto lock = takeLock (folder, lockName, folderPath / lockName);

    if (! lock)
        return nullptr;

    // Holding the lock, any channel file left here belongs to a studio that has ended.
    const auto channelName = studioFileName (".socket");
    const auto channel = folderPath / channelName;
    const auto address = channelAddress (folder, channelName);
    ::unlinkat (folder.get(), channelName.c_str(), 0);

    Descriptor listener (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));

    if (! listener)
        throw systemError ("socket", channel);

    if (::bind (listener.get(), reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
        throw systemError ("bind", channel);

    if (::fchmodat (folder.get(), channelName.c_str(), 0600, 0) != 0 || ::listen (listener.get(), 16) != 0)
    {
        const auto error = systemError ("listen", channel);
        ::unlinkat (folder.get(), channelName.c_str(), 0);
        throw error;
    }

    auto impl = std::make_unique<Impl> (std::move (folder), std::move (lock), lockName, std::move (listener), channelName,
                                        channel, std::move (handler));
    return std::unique_ptr<StudioInstance> (new StudioInstance (std::move (impl)));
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
