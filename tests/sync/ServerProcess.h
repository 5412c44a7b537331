#pragma once

// A local service of tools/ (a Python script) in a process of its own for one test: started with
// "--ports-file <file>" and the arguments given, it is up once it has written the line of ports it
// listens on. It goes with the test process, also when a test crashes.

#include <juce_core/juce_core.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolv::testing
{

class ServerProcess
{
public:
    /** The further arguments, given the scratch folder the server may keep its files in. */
    using Arguments = std::function<std::vector<std::string> (const std::filesystem::path& folder)>;

    /** Throws std::runtime_error naming the server when it does not come up within a few seconds. */
    ServerProcess (const std::string& name, const std::string& script, const Arguments& arguments = {});
    ~ServerProcess();

    ServerProcess (const ServerProcess&) = delete;
    ServerProcess& operator= (const ServerProcess&) = delete;

    /** The line the server announced itself with, parsed: {"port": ..., and any others}. */
    const juce::var& ports() const noexcept { return announced; }

    const std::filesystem::path& folder() const noexcept { return scratch; }

private:
    void stop() noexcept;

    std::filesystem::path scratch;
    pid_t child = -1;
    juce::var announced;
};

} // namespace tolv::testing
