#include "EarlierBuildLaunch.h"

#include "EndpointRegistry.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tolv::app::test
{
namespace
{
using namespace std::chrono_literals;

/** A descriptor closed when dropped. */
struct Opened
{
    explicit Opened (int fdToOwn) : fd (fdToOwn) {}
    Opened (Opened&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
    Opened& operator= (Opened&& other) noexcept
    {
        std::swap (fd, other.fd);
        return *this;
    }
    ~Opened()
    {
        if (fd >= 0)
            ::close (fd);
    }

    int fd;
};

std::runtime_error failed (const std::string& what)
{
    return std::runtime_error (what + ": " + std::strerror (errno));
}

std::string nameOf (const char* extension)
{
    auto registry = velmoran::bridge::registryName();
    std::replace (registry.begin(), registry.end(), '/', '-');
    return "tolv-studio" + registry + extension;
}

bool isPrivate (const struct stat& status)
{
    return S_ISDIR (status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

Opened openedFolder (int at, const char* name, int flags = 0)
{
    Opened folder (::openat (at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
    if (folder.fd < 0)
        throw failed (std::string ("open ") + name);
    return folder;
}

// The two builds before: the home folder's, checked and made step by step.
Opened homeFolder()
{
    const passwd* user = ::getpwuid (::geteuid());
    if (user == nullptr)
        throw std::runtime_error ("no home folder");

    auto folder = openedFolder (AT_FDCWD, user->pw_dir);
    const char* steps[] = { ".local", "state", "vorn-dravlin" };

    for (const char* step : steps)
    {
        struct stat status {};
        if (::fstat (folder.fd, &status) != 0 || ! S_ISDIR (status.st_mode) || (status.st_uid != ::geteuid() && status.st_uid != 0)
            || (status.st_mode & 022) != 0)
            throw std::runtime_error (std::string ("the folder above ") + step + " must belong to this user and be writable by nobody else");

        if (::mkdirat (folder.fd, step, 0700) != 0 && errno != EEXIST)
            throw failed (std::string ("mkdir ") + step);

        folder = openedFolder (folder.fd, step, step == steps[2] ? O_NOFOLLOW : 0);
    }

    struct stat status {};
    if (::fstat (folder.fd, &status) != 0 || ! isPrivate (status))
        throw std::runtime_error ("the studio's folder must be this user's own, mode 0700");
    return folder;
}

// The builds before those: the login's runtime folder, or one in /tmp made when there is none.
Opened runtimeFolder()
{
    const auto user = std::to_string (::geteuid());
    const auto runtime = "/run/user/" + user;
    struct stat status {};

    if (::lstat (runtime.c_str(), &status) == 0 && isPrivate (status))
        return openedFolder (AT_FDCWD, runtime.c_str());

    const auto temporary = "/tmp/tolv-" + user;
    if (::mkdir (temporary.c_str(), 0700) != 0 && errno != EEXIST)
        throw failed ("mkdir " + temporary);

    if (::lstat (temporary.c_str(), &status) != 0 || ! isPrivate (status))
        throw std::runtime_error (temporary + " must be a folder of this user's own, mode 0700");
    return openedFolder (AT_FDCWD, temporary.c_str());
}

std::string addressIn (const Opened& folder, const std::string& name)
{
    return "/proc/self/fd/" + std::to_string (folder.fd) + "/" + name;
}

sockaddr_un socketAddress (const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
    return address;
}

// The lock, or -1 while another holds it. A lock file that left its name meanwhile is let go.
Opened lockIn (const Opened& folder, const std::string& name)
{
    for (;;)
    {
        Opened lock (::openat (folder.fd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock.fd < 0)
            throw failed ("open " + name);

        if (::flock (lock.fd, LOCK_EX | LOCK_NB) != 0)
        {
            if (errno == EWOULDBLOCK)
                return Opened (-1);
            throw failed ("flock " + name);
        }

        struct stat held {}, named {};
        if (::fstat (lock.fd, &held) == 0 && ::fstatat (folder.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            return lock;
    }
}

std::string packed (const std::string& text)
{
    std::string arguments;
    std::istringstream words (text);
    for (std::string word; words >> word;)
        arguments.append (word).push_back ('\0');
    return arguments;
}

// The command line to the channel, tried again while nothing listens yet, for two seconds.
bool forward (const std::string& channel, const std::string& commandLine)
{
    const auto address = socketAddress (channel);
    const auto deadline = std::chrono::steady_clock::now() + 2s;

    for (;;)
    {
        const Opened socket (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const timeval patience { 2, 0 };
        ::setsockopt (socket.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof (patience));

        if (::connect (socket.fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
        {
            ucred peer {};
            socklen_t size = sizeof (peer);
            const auto request = 'C' + packed (commandLine);
            char answer[3] = {};
            return ::getsockopt (socket.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid()
                && ::send (socket.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t> (request.size())
                && ::shutdown (socket.fd, SHUT_WR) == 0 && ::recv (socket.fd, answer, sizeof (answer), MSG_WAITALL) == 2
                && std::string (answer) == "OK";
        }

        const bool notListening = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN;
        if (! notListening || std::chrono::steady_clock::now() + 20ms >= deadline)
            return false;
        std::this_thread::sleep_for (20ms);
    }
}

// Takes every request, writing command lines into the file, until the listener is shut.
void serve (int listener, const std::string& file)
{
    for (int peer; (peer = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close (peer))
    {
        std::string request;
        char buffer[4096];
        for (ssize_t got; (got = ::read (peer, buffer, sizeof (buffer))) > 0;)
            request.append (buffer, static_cast<std::size_t> (got));

        if (request.starts_with ('C'))
            std::ofstream (file, std::ios::app) << commandLineText (request.substr (1)) << '\n';

        [[maybe_unused]] const auto sent = ::write (peer, "OK", 2);
    }
}

int runAsStudio (const Opened& folder, const std::string& file, bool listens)
{
    const auto channel = nameOf (".socket");
    const Opened listener (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::thread server;

    if (listens)
    {
        const auto address = socketAddress (addressIn (folder, channel));
        ::unlinkat (folder.fd, channel.c_str(), 0);
        if (::bind (listener.fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0 || ::listen (listener.fd, 16) != 0)
            throw failed ("listen " + channel);
        server = std::thread (serve, listener.fd, file);
    }

    std::cout << "studio" << std::endl;
    sigset_t termination;
    sigemptyset (&termination);
    sigaddset (&termination, SIGTERM);
    int received = 0;
    sigwait (&termination, &received);

    if (server.joinable())
    {
        ::shutdown (listener.fd, SHUT_RDWR);
        server.join();
        ::unlinkat (folder.fd, channel.c_str(), 0);
    }
    ::unlinkat (folder.fd, nameOf (".lock").c_str(), 0);
    return 0;
}
} // namespace

int launchAsEarlierBuild (const std::string& build, const std::string& commandLine, const std::string& file, bool listens)
{
    try
    {
        const auto folder = build == "home" ? homeFolder() : runtimeFolder();

        if (const auto lock = lockIn (folder, nameOf (".lock")); lock.fd >= 0)
            return runAsStudio (folder, file, listens);

        const bool taken = forward (addressIn (folder, nameOf (".socket")), commandLine);
        std::cout << (taken ? "forwarded" : "unanswered") << std::endl;
        return taken ? 0 : 1;
    }
    catch (const std::exception& error)
    {
        std::cout << "refused " << error.what() << std::endl;
        return 1;
    }
}

std::string commandLineText (std::string handedOver)
{
    if (handedOver.ends_with ('\0'))
        handedOver.pop_back();

    std::replace (handedOver.begin(), handedOver.end(), '\0', ' ');
    return handedOver;
}

} // namespace tolv::app::test
