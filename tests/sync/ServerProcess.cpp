#include "ServerProcess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace tolv::testing
{

ServerProcess::ServerProcess (const std::string& name, const std::string& script, const Arguments& arguments)
    : scratch (std::filesystem::temp_directory_path()
               / ("tolv-server-" + std::to_string (::getpid()) + "-" + std::to_string (std::random_device {}())))
{
    std::filesystem::create_directories (scratch);
    const auto portsFile = scratch / "ports.json";

    std::vector<std::string> command { "python3", script, "--ports-file", portsFile.string() };
    if (arguments)
        for (auto& argument : arguments (scratch))
            command.push_back (std::move (argument));

    std::vector<char*> argv;
    for (auto& argument : command)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    child = ::fork();
    if (child < 0)
    {
        stop();
        throw std::runtime_error (name + ": fork failed");
    }
    if (child == 0)
    {
        ::prctl (PR_SET_PDEATHSIG, SIGKILL);
        ::execvp (argv[0], argv.data());
        ::_exit (127);
    }

    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for (std::chrono::milliseconds (10)))
    {
        std::ifstream in (portsFile);
        if (std::string line; std::getline (in, line))
        {
            announced = juce::JSON::parse (juce::String (line));
            return;
        }

        int status = 0;
        if (::waitpid (child, &status, WNOHANG) == child)
        {
            child = -1;
            break;
        }
    }

    stop();
    throw std::runtime_error (name + " did not start");
}

ServerProcess::~ServerProcess()
{
    stop();
}

void ServerProcess::stop() noexcept
{
    if (child > 0)
    {
        // The servers keep nothing worth a clean exit. A SIGTERM was seen to go unanswered once
        // under load, which left the test waiting here for good; a kill cannot be missed.
        ::kill (child, SIGKILL);
        int status = 0;
        ::waitpid (child, &status, 0);
        child = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all (scratch, ignored);
}

} // namespace tolv::testing
