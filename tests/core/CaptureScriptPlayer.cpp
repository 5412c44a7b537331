// A stand-in for a bridge plug-in in a DAW: plays a scripted sequence of transport events
// through the real shared-memory writer and publisher, so that capture tests and benchmarks
// drive the studio's capture service across a process boundary.
//
// Usage: capture_script_player "<command>; <command>; ..."
//   song <32 hex digits> <name> <yymmdd>   identity announced by the next connect ("-" = empty)
//   connect                                create the endpoint (writer and publisher)
//   rename <name>                          end the endpoint and announce a new one under the name
//   timing <rate> <bpm> <numerator> <denominator>
//   block <frames>                         frames per audio callback (default 2048)
//   speed <factor>                         callbacks run this many times faster than real time (0: no pacing)
//   patient                                from the next connect on, a full ring is waited on instead of dropping
//   play <start sample> <frames> <seed>    playing audio from the host position; sample values depend on seed
//   stop                                   an idle transport event
//   gapstop                                an idle event after a packet that never arrives
//   invalid                                a packet with one channel
//   await <file>                           wait until the file exists (an error once its folder is gone)
//   mark <file>                            write the time (nanoseconds of the system clock) into the file
//   sleep <ms>
//   end <1|2>                              end the endpoint with that termination
// Plays at a real-time priority where the system allows it, as a DAW's audio thread does. Prints
// what its ring dropped and the longest pause between two of its blocks while it played.
// Exit status: 0, or 3 when any packet was dropped by a full ring, 2 on a script error.

#include "CapturePlayerAudio.h"
#include "CapturePublisher.h"
#include "SharedCaptureWriter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using velmoran::bridge::CapturePublisher;
using velmoran::bridge::ProjectId;
using velmoran::bridge::SharedCapturePacket;
using velmoran::bridge::SharedCaptureWriter;
using velmoran::bridge::TransportFrame;
using Clock = std::chrono::steady_clock;

/** What the publisher pushes into: the ring, which drops a packet when it is full, as a host's
    bridge does; or, for a patient bridge, the ring waited on until it has room, which no host
    would do, so that a test does not hang on how soon the studio gets a processor. */
struct RingFeed
{
    bool tryPush (const SharedCapturePacket& packet) noexcept
    {
        while (! writer.tryPush (packet))
        {
            if (! patient)
                return false;
            ++refusedTries;    // counted by the ring as drops as well
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return true;
    }

    /** Packets the ring dropped for good. */
    std::uint64_t dropped() const noexcept { return writer.droppedPacketCount() - refusedTries; }

    SharedCaptureWriter& writer;
    bool patient = false;
    std::uint64_t refusedTries = 0;
};

struct Connection
{
    Connection (const ProjectId& id, const std::string& name, const std::string& date, bool patient)
        : writer (id, randomInstanceId(), name, date), feed { writer, patient, 0 }, publisher (feed, id)
    {
    }

    static std::string randomInstanceId()
    {
        std::random_device device;
        std::string text;
        for (int i = 0; i < 32; ++i)
            text.push_back ("0123456789abcdef"[device() % 16]);
        return text;
    }

    SharedCaptureWriter writer;
    RingFeed feed;
    CapturePublisher<RingFeed, velmoran::bridge::framesPerPacket> publisher;
};

ProjectId parseId (const std::string& hex)
{
    if (hex.size() != 32)
        throw std::invalid_argument ("song id needs 32 hex digits");

    ProjectId id {};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t> (std::stoul (hex.substr (2 * i, 2), nullptr, 16));
    return id;
}

class Player
{
public:
    void run (const std::string& script)
    {
        std::istringstream commands (script);
        std::string command;

        while (std::getline (commands, command, ';'))
        {
            std::istringstream words (command);
            std::string verb;
            if (words >> verb)
                execute (verb, words);
        }
    }

    std::uint64_t dropped() const { return droppedPackets + (connection ? connection->feed.dropped() : 0); }

    /** The longest time between two blocks of one play command: beyond its block's length, the
        machine held the player back (a studio sees a pause of more than a second as an end). */
    Clock::duration longestPause() const { return pauses; }

private:
    void execute (const std::string& verb, std::istringstream& words)
    {
        if (verb == "song")
        {
            std::string hex;
            words >> hex >> name >> date;
            id = parseId (hex);
            name = name == "-" ? "" : name;
            date = date == "-" ? "" : date;
        }
        else if (verb == "connect")
            connect();
        else if (verb == "rename")
        {
            words >> name;
            end (1);
            connect();
        }
        else if (verb == "timing")
            words >> sampleRate >> bpm >> numerator >> denominator;
        else if (verb == "block")
            words >> blockFrames;
        else if (verb == "speed")
            words >> speed;
        else if (verb == "patient")
            patient = true;
        else if (verb == "play")
        {
            std::int64_t start = 0;
            std::int64_t frames = 0;
            int seed = 0;
            words >> start >> frames >> seed;
            play (start, frames, seed);
        }
        else if (verb == "stop")
        {
            connection->publisher.publishEvent (idleFrame());
            ++sent;
        }
        else if (verb == "gapstop")
            pushRaw (1, 2);
        else if (verb == "invalid")
            pushRaw (0, 1);
        else if (verb == "await")
        {
            std::string file;
            words >> file;
            // A test that ended without opening the gate has removed its folder: nobody will.
            while (! std::filesystem::exists (file))
            {
                if (! std::filesystem::is_directory (std::filesystem::absolute (file).parent_path()))
                    throw std::runtime_error ("the folder of " + file + " is gone");
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        }
        else if (verb == "mark")
        {
            std::string file;
            words >> file;
            std::ofstream (file) << std::chrono::system_clock::now().time_since_epoch().count() << '\n';
        }
        else if (verb == "sleep")
        {
            int ms = 0;
            words >> ms;
            std::this_thread::sleep_for (std::chrono::milliseconds (ms));
        }
        else if (verb == "end")
        {
            int reason = 1;
            words >> reason;
            end (reason);
        }
        else
            throw std::invalid_argument ("unknown command " + verb);
    }

    void connect()
    {
        connection = std::make_unique<Connection> (id, name, date, patient);
        sent = 0;
    }

    void end (int reason)
    {
        if (! connection)
            return;

        connection->writer.deactivate (static_cast<velmoran::bridge::EndpointTermination> (reason));
        droppedPackets += connection->feed.dropped();
        connection.reset();
    }

    TransportFrame frameAt (std::int64_t position) const
    {
        const double samplesPerQuarter = sampleRate * 60.0 / bpm;
        const double quartersPerBar = numerator * 4.0 / denominator;
        const double ppq = static_cast<double> (position) / samplesPerQuarter;

        TransportFrame frame = velmoran::bridge::preformattedTransport;
        frame.timeInSamples = position;
        frame.ppqPosition = ppq;
        frame.lastBarStartPpq = std::floor (ppq / quartersPerBar + 1e-9) * quartersPerBar;
        frame.bpm = bpm;
        frame.sampleRate = sampleRate;
        frame.numerator = numerator;
        frame.denominator = denominator;
        frame.flags = velmoran::bridge::TransportFlags::Playing;
        return frame;
    }

    TransportFrame idleFrame() const
    {
        auto frame = frameAt (0);
        frame.flags = 0;
        return frame;
    }

    void play (std::int64_t start, std::int64_t frames, int seed)
    {
        std::vector<float> left;
        std::vector<float> right;
        auto due = Clock::now();
        std::optional<Clock::time_point> previous;

        for (std::int64_t done = 0; done < frames;)
        {
            const auto count = static_cast<std::uint32_t> (std::min<std::int64_t> (blockFrames, frames - done));
            const auto position = start + done;
            left.resize (count);
            right.resize (count);

            for (std::uint32_t i = 0; i < count; ++i)
            {
                left[i] = tolv::studio::test::playerSample (seed, position + i, 0);
                right[i] = tolv::studio::test::playerSample (seed, position + i, 1);
            }

            if (speed > 0.0)
            {
                // A host that fell behind does not catch up in a burst: its callbacks stay paced.
                due = std::max (due, Clock::now() - std::chrono::milliseconds (5));
                due += std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (count / (sampleRate * speed)));
                std::this_thread::sleep_until (due);
            }

            const auto now = Clock::now();
            if (previous)
                pauses = std::max (pauses, now - *previous);
            previous = now;

            connection->publisher.publish (left.data(), right.data(), count, frameAt (position));
            sent += (count + velmoran::bridge::framesPerPacket - 1) / velmoran::bridge::framesPerPacket;
            done += count;
        }
    }

    /** A packet the publisher would never build: one whose sequence skips a number, or one
        with a wrong channel count. The publisher's numbering carries on unaffected. */
    void pushRaw (std::uint64_t sequenceSkip, std::uint32_t channels)
    {
        auto packet = std::make_unique<SharedCapturePacket>();
        packet->projectId = id;
        packet->sequence = sent + sequenceSkip;
        packet->channelCount = channels;
        packet->frameCount = channels == 2 ? 0 : 16;
        packet->transport = channels == 2 ? idleFrame() : frameAt (0);
        connection->writer.tryPush (*packet);
    }

    ProjectId id {};
    std::string name;
    std::string date;
    double sampleRate = 48000.0;
    double bpm = 120.0;
    int numerator = 4;
    int denominator = 4;
    std::int64_t blockFrames = 2048;
    double speed = 1.0;
    bool patient = false;
    std::uint64_t sent = 0;
    std::uint64_t droppedPackets = 0;
    Clock::duration pauses {};
    std::unique_ptr<Connection> connection;
};

/** Ahead of every ordinary thread, as a DAW's audio thread: a loaded machine then holds back the
    studio under test, not the host it captures. Refused without the right, it plays as it is. */
void playAtRealTimePriority()
{
    sched_param priority {};
    priority.sched_priority = ::sched_get_priority_min (SCHED_FIFO);
    ::sched_setscheduler (0, SCHED_FIFO, &priority);
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: capture_script_player \"<commands>\"\n";
        return 2;
    }

    try
    {
        playAtRealTimePriority();
        Player player;
        player.run (argv[1]);
        const auto dropped = player.dropped();
        std::cout << "dropped " << dropped << ", longest pause between blocks "
                  << std::chrono::duration_cast<std::chrono::milliseconds> (player.longestPause()).count() << " ms" << std::endl;
        return dropped == 0 ? 0 : 3;
    }
    catch (const std::exception& error)
    {
        std::cerr << "capture_script_player: " << error.what() << '\n';
        return 2;
    }
}
