#pragma once

// Starts the local cloud service of tools/cloud_server on free ports for one test, drives its
// control endpoints and stops it again. Every instance is its own process with its own state,
// so tests that run in parallel never share a server.

#include "ServerProcess.h"

#include <juce_core/juce_core.h>

#include <string>

namespace tolv::testing
{

class LocalCloudServer
{
public:
    struct Reply
    {
        int status = 0;
        std::string body;
    };

    // Throws std::runtime_error when the server does not come up within a few seconds.
    LocalCloudServer();

    int port() const noexcept { return servicePort; }
    int uploadPort() const noexcept { return storagePort; }
    // "http://127.0.0.1:<port>", the base address to configure the client with.
    std::string baseUrl() const;

    // A raw request to the service port (control or service routes), Connection: close.
    Reply send (const std::string& method, const std::string& path, const std::string& body = {},
                const std::string& extraHeaders = {}) const;

    // Every request recorded so far, as the JSON array of GET /_control/requests.
    juce::var requests() const;
    // The recorded requests whose method and path match exactly (path without the query).
    juce::Array<juce::var> requestsTo (const std::string& method, const std::string& path) const;
    juce::var state() const;

    // Adds an answer rule (a JSON object, see the server's description) / merges account fields.
    void addRule (const std::string& ruleJson) const;
    void clearRules() const;
    void setAccount (const std::string& accountJson) const;
    void putPicture (const std::string& name, const std::string& bytes) const;

    static constexpr const char* defaultKey = "zib_test_k_0123456789";

private:
    juce::var getJson (const std::string& path) const;
    void expectOk (const Reply& reply, const std::string& what) const;

    ServerProcess server;
    int servicePort = 0;
    int storagePort = 0;
};

} // namespace tolv::testing
