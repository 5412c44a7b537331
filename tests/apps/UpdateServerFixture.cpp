#include "UpdateServerFixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tolv::testing
{

LocalUpdateServer::LocalUpdateServer (const Reply& reply)
    : folder (std::filesystem::temp_directory_path()
              / ("tolv-update-" + std::to_string (::getpid()) + "-" + std::to_string (std::random_device {}())))
{
    std::filesystem::create_directories (folder);
    const auto portsFile = folder / "port.json";

    std::vector<std::string> arguments { "python3", TOLV_UPDATE_SERVER_SCRIPT,
                                         "--ports-file", portsFile.string(),
                                         "--record", (folder / "requests.jsonl").string(),
                                         "--status", std::to_string (reply.status),
                                         "--body", reply.body,
                                         "--delay-ms", std::to_string (reply.delayMs) };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    if (::posix_spawnp (&child, "python3", nullptr, nullptr, argv.data(), environ) != 0)
    {
        child = -1;
        stop();
        throw std::runtime_error ("local update server: python3 could not be started");
    }

    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for (std::chrono::milliseconds (10)))
    {
        std::ifstream in (portsFile);
        if (std::string line; std::getline (in, line))
        {
            port = static_cast<int> (juce::JSON::parse (juce::String (line))["port"]);
            return;
        }
    }
    stop();
    throw std::runtime_error ("local update server did not start");
}

LocalUpdateServer::~LocalUpdateServer()
{
    stop();
}

void LocalUpdateServer::stop() noexcept
{
    if (child > 0)
    {
        ::kill (child, SIGKILL);
        int status = 0;
        ::waitpid (child, &status, 0);
        child = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all (folder, ignored);
}

std::string LocalUpdateServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string (port);
}

juce::Array<juce::var> LocalUpdateServer::requests() const
{
    juce::Array<juce::var> all;
    std::ifstream in (folder / "requests.jsonl");
    for (std::string line; std::getline (in, line);)
        all.add (juce::JSON::parse (juce::String::fromUTF8 (line.c_str())));
    return all;
}

} // namespace tolv::testing
