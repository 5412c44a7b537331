/*
 * Drives a local HTTP cloud server started from a script, reading its service and upload ports
 * when it is constructed. Each request opens a fresh loopback TCP connection, writes one HTTP/1.1
 * request with Connection: close and reads until the server closes; parseReply then takes the
 * status and body. The control helpers for rules, the account, pictures, the request record and
 * the state all go through send and expectOk, so a non-200 answer throws std::runtime_error and
 * fails the test. requestsTo filters the recorded requests by method and by path without its
 * query.
 */
#include "CloudServerFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolv::testing
{
namespace
{

struct Socket
{
    // -1 means no descriptor; the destructor closes any other value, so every throw in send
    // releases the socket.
    int fd = -1;
    ~Socket()
    {
        if (fd >= 0)
            ::close (fd);
    }
};

void sendAll (int fd, const std::string& data)
{
    for (std::size_t sent = 0; sent < data.size();)
    {
        // send may write fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a peer that
        // has closed into an error here instead of a SIGPIPE that would end the test process. Zero
        // or a negative result throws.
        const auto n = ::send (fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error ("local cloud server: send failed");
        sent += static_cast<std::size_t> (n);
    }
}

LocalCloudServer::Reply parseReply (const std::string& raw)
{
    LocalCloudServer::Reply reply;
    const auto space = raw.find (' ');
    const auto headerEnd = raw.find ("\r\n\r\n");
    if (space == std::string::npos || headerEnd == std::string::npos)
        throw std::runtime_error ("local cloud server: malformed reply");
    // The three characters after the first space are the status, so "HTTP/1.1 200 OK" gives 200,
    // and std::stoi throws on anything that is not a number. The body is everything after the
    // blank line, taken raw.
    reply.status = std::stoi (raw.substr (space + 1, 3));
    reply.body = raw.substr (headerEnd + 4);
    return reply;
}

} // namespace

LocalCloudServer::LocalCloudServer()
    : server ("local cloud server", TOLV_CLOUD_SERVER_SCRIPT),
      servicePort (static_cast<int> (server.ports()["port"])),
      storagePort (static_cast<int> (server.ports()["uploadPort"]))
{
}

std::string LocalCloudServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string (servicePort);
}

LocalCloudServer::Reply LocalCloudServer::send (const std::string& method, const std::string& path,
                                                const std::string& body,
                                                const std::string& extraHeaders) const
{
    // The descriptor goes into Socket before it is checked, so it is closed even when connect
    // fails.
    Socket socket { ::socket (AF_INET, SOCK_STREAM, 0) };
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<uint16_t> (servicePort));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (socket.fd < 0 || ::connect (socket.fd, reinterpret_cast<sockaddr*> (&address), sizeof address) != 0)
        throw std::runtime_error ("local cloud server: cannot connect");

    // A server that stopped answering fails the test instead of hanging it.
    const timeval limit { 10, 0 };
    ::setsockopt (socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // Content-Length is always sent, 0 for a request without a body. Connection: close makes the
    // server end the stream after the reply, which is what ends the read loop.
    sendAll (socket.fd, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            + extraHeaders + "Content-Length: " + std::to_string (body.size())
                            + "\r\n\r\n" + body);
    std::string raw;
    char buffer[65536];
    for (;;)
    {
        const auto n = ::recv (socket.fd, buffer, sizeof buffer, 0);
        // The loop stops when the server closes (0) or on an error, including the 10-second
        // receive timeout (-1); whatever has arrived by then is parsed.
        if (n <= 0)
            break;
        raw.append (buffer, static_cast<std::size_t> (n));
    }
    return parseReply (raw);
}

void LocalCloudServer::expectOk (const Reply& reply, const std::string& what) const
{
    if (reply.status != 200)
        throw std::runtime_error ("local cloud server: " + what + " answered " + std::to_string (reply.status));
}

juce::var LocalCloudServer::getJson (const std::string& path) const
{
    const auto reply = send ("GET", path);
    expectOk (reply, path);
    // The explicit size makes the whole body count, even if it holds zero bytes. juce::JSON::parse
    // gives a void var for text it cannot parse.
    auto parsed = juce::JSON::parse (juce::String::fromUTF8 (reply.body.data(), static_cast<int> (reply.body.size())));
    if (parsed.isVoid())
        throw std::runtime_error ("local cloud server: " + path + " answered no JSON");
    return parsed;
}

juce::var LocalCloudServer::requests() const { return getJson ("/_control/requests"); }

juce::var LocalCloudServer::state() const { return getJson ("/_control/state"); }

juce::Array<juce::var> LocalCloudServer::requestsTo (const std::string& method, const std::string& path) const
{
    juce::Array<juce::var> matching;
    const auto all = requests();
    if (all.getArray() == nullptr)
        throw std::runtime_error ("local cloud server: the request record is not a list");
    for (const auto& request : *all.getArray())
        if (request["method"].toString() == juce::String (method)
            && request["path"].toString().upToFirstOccurrenceOf ("?", false, false) == juce::String (path))
            matching.add (request);
    return matching;
}

void LocalCloudServer::addRule (const std::string& ruleJson) const
{
    expectOk (send ("POST", "/_control/rules", ruleJson), "adding a rule");
}

void LocalCloudServer::clearRules() const
{
    expectOk (send ("DELETE", "/_control/rules"), "clearing the rules");
}

void LocalCloudServer::setAccount (const std::string& accountJson) const
{
    expectOk (send ("POST", "/_control/account", accountJson), "setting the account");
}

void LocalCloudServer::putPicture (const std::string& name, const std::string& bytes) const
{
    expectOk (send ("PUT", "/_control/pictures/" + name, bytes), "storing a picture");
}

} // namespace tolv::testing
