#pragma once

// Starts the local update service of tools/update_server with one fixed reply for one test and
// stops it again. Each instance is a process of its own on a free port.

#include <juce_core/juce_core.h>

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace tolv::testing
{

class LocalUpdateServer
{
public:
    struct Reply
    {
        int status = 200;
        std::string body;
        int delayMs = 0;
    };

    /** Throws std::runtime_error when the server does not come up within a few seconds. */
    explicit LocalUpdateServer (const Reply& reply);
    ~LocalUpdateServer();

    LocalUpdateServer (const LocalUpdateServer&) = delete;
    LocalUpdateServer& operator= (const LocalUpdateServer&) = delete;

    /** "http://127.0.0.1:<port>". */
    std::string baseUrl() const;

    /** The requests received so far, each {"method", "path", "headers", "bodyLength"}. */
    juce::Array<juce::var> requests() const;

private:
    void stop() noexcept;

    std::filesystem::path folder;
    pid_t child = -1;
    int port = 0;
};

} // namespace tolv::testing
