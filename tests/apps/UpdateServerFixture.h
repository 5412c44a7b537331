#pragma once

// Starts the local update service of tools/update_server with one fixed reply for one test and
// stops it again. Each instance is a process of its own on a free port.

#include "ServerProcess.h"

#include <juce_core/juce_core.h>

#include <string>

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
        std::string redirectTo {};  // the Location sent with the reply, when not empty
        bool endless = false;       // a body without end instead of the body above
    };

    /** Throws std::runtime_error when the server does not come up within a few seconds. */
    explicit LocalUpdateServer (const Reply& reply);

    /** "http://127.0.0.1:<port>". */
    std::string baseUrl() const;

    /** The requests received so far, each {"method", "path", "headers", "bodyLength"}. */
    juce::Array<juce::var> requests() const;

private:
    ServerProcess server;
};

} // namespace tolv::testing
