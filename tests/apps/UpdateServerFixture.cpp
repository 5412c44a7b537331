/*
 * Starts the update server script as a process of its own with one fixed reply and reads back the
 * requests it recorded. The constructor turns each Reply field into a command-line flag inside the
 * folder ServerProcess hands it. baseUrl builds the address from the port that ServerProcess
 * reports. requests parses the JSON lines file the script writes into that folder, one request per
 * line.
 */
#include "UpdateServerFixture.h"

#include <fstream>

namespace tolv::testing
{

LocalUpdateServer::LocalUpdateServer (const Reply& reply)
    : server ("local update server", TOLV_UPDATE_SERVER_SCRIPT, [&reply] (const std::filesystem::path& folder)
      {
          // The record file lives in the process's folder so that requests() reads the same path.
          std::vector<std::string> arguments { "--record", (folder / "requests.jsonl").string(),
                                               "--status", std::to_string (reply.status),
                                               "--body", reply.body,
                                               "--delay-ms", std::to_string (reply.delayMs) };
          if (! reply.redirectTo.empty())
              arguments.insert (arguments.end(), { "--redirect-to", reply.redirectTo });
          if (reply.endless)
              arguments.push_back ("--endless");
          return arguments;
      })
{
}

std::string LocalUpdateServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string (static_cast<int> (server.ports()["port"]));
}

juce::Array<juce::var> LocalUpdateServer::requests() const
{
    juce::Array<juce::var> all;
    std::ifstream in (server.folder() / "requests.jsonl");
    // When no request was recorded yet and the file is absent, the loop never runs and the array
    // is empty.
    for (std::string line; std::getline (in, line);)
        all.add (juce::JSON::parse (juce::String::fromUTF8 (line.c_str())));
    return all;
}

} // namespace tolv::testing
