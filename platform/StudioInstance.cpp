#include "StudioInstance.h"

#include "EndpointRegistry.h"

#include <fcntl.h>
#include <poll.h>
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

    // The folder itself, not a link to it, of this user and closed to everybody else.
    bool isPrivateFolder (const fs::path& folder)
    {
        struct stat status {};
        return ::lstat (folder.c_str(), &status) == 0 && S_ISDIR (status.st_mode) && status.st_uid == ::geteuid()
            && (status.st_mode & 077) == 0;
    }

    sockaddr_un channelAddress (const fs::path& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const auto& text = path.native();

        if (text.size() >= sizeof (address.sun_path))
            throw std::runtime_error ("The studio's channel path is too long: " + text);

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
    fs::path studioFile (const char* extension)
    {
        auto registry = velmoran::bridge::registryName();
        std::replace (registry.begin(), registry.end(), '/', '-');
        return studioRuntimeFolder() / ("tolv-studio" + registry + extension);
    }

    // The studio's lock, or nothing while another studio holds it. A studio that ends removes its
    // lock file while it still holds the lock, so a lock taken on a file that has meanwhile left
    // its name is let go and the file now under the name is tried.
    Descriptor takeLock (const fs::path& lockFile)
    {
        for (;;)
        {
            Descriptor lock (::open (lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));

            if (! lock)
                throw systemError ("open", lockFile);

            if (::flock (lock.get(), LOCK_EX | LOCK_NB) != 0)
            {
                if (errno == EWOULDBLOCK)
                    return {};

                throw systemError ("flock", lockFile);
            }

            struct stat held {}, named {};

            if (::fstat (lock.get(), &held) == 0 && ::lstat (lockFile.c_str(), &named) == 0
                && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                return lock;
        }
    }

    // One request to the running studio. A studio that has just taken the lock may not listen
    // yet, so a missing or refusing channel is tried again until the time-out when asked to.
    bool ask (char kind, const std::string& payload, std::chrono::milliseconds timeout, bool retry)
    {
        const auto deadline = Clock::now() + timeout;
        sockaddr_un address {};

        try
        {
            address = channelAddress (studioFile (".socket"));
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

fs::path studioRuntimeFolder (const fs::path& runtimeRoot, const fs::path& temporaryRoot)
{
    const auto user = std::to_string (::geteuid());

    if (const auto runtime = runtimeRoot / user; isPrivateFolder (runtime))
        return runtime;

    const auto folder = temporaryRoot / ("tolv-" + user);

    if (::mkdir (folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw systemError ("mkdir", folder);

    // Another user may have made this name first, or left a link under it.
    if (! isPrivateFolder (folder))
        throw std::runtime_error ("The studio's runtime folder " + folder.string()
                                  + " must be a folder of this user's own that nobody else may enter (mode 0700)");

    return folder;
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
    Impl (Descriptor lockToHold, fs::path lockFileName, Descriptor listening, fs::path channelFile,
          CommandLineHandler handlerToCall)
        : lock (std::move (lockToHold)), lockFile (std::move (lockFileName)), listener (std::move (listening)),
          channel (std::move (channelFile)), handler (std::move (handlerToCall))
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
        ::unlink (channel.c_str());
        ::unlink (lockFile.c_str());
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

    Descriptor lock;
    fs::path lockFile;
    Descriptor listener;
    fs::path channel;
    CommandLineHandler handler;
    Descriptor wakeRead;
    Descriptor wakeWrite;
    std::thread thread;
};

std::unique_ptr<StudioInstance> StudioInstance::claim (CommandLineHandler handler)
{
    const auto lockFile = studioFile (".lock");
    auto lock = takeLock (lockFile);

    if (! lock)
        return nullptr;

    // Holding the lock, any channel file left here belongs to a studio that has ended.
    const auto channel = studioFile (".socket");
    const auto address = channelAddress (channel);
    ::unlink (channel.c_str());

    Descriptor listener (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));

    if (! listener)
        throw systemError ("socket", channel);

    if (::bind (listener.get(), reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
        throw systemError ("bind", channel);

    if (::chmod (channel.c_str(), 0600) != 0 || ::listen (listener.get(), 16) != 0)
    {
        const auto error = systemError ("listen", channel);
        ::unlink (channel.c_str());
        throw error;
    }

    auto impl = std::make_unique<Impl> (std::move (lock), lockFile, std::move (listener), channel, std::move (handler));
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
