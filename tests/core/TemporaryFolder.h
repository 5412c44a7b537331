#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolv::studio::test
{

/** A fresh folder named after the process and the running test, removed with everything in it. */
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "tolv-" + std::to_string (::getpid());
        if (info != nullptr)
            name += std::string ("-") + info->test_suite_name() + "-" + info->name();

        for (auto& c : name)
            if (c == '/')
                c = '_';

        root = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all (root);
        std::filesystem::create_directories (root);
    }

    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all (root, ignored);
    }

    TemporaryFolder (const TemporaryFolder&) = delete;
    TemporaryFolder& operator= (const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return root; }

private:
    std::filesystem::path root;
};

/** Writes the bytes to the file, creating its folders. */
inline void writeFile (const std::filesystem::path& file, std::string_view bytes)
{
    std::filesystem::create_directories (file.parent_path());
    std::ofstream out (file, std::ios::binary | std::ios::trunc);
    out.write (bytes.data(), static_cast<std::streamsize> (bytes.size()));
}

/** The whole file as bytes; empty when it cannot be read. */
inline std::string readFile (const std::filesystem::path& file)
{
    std::ifstream in (file, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

/** Every entry below the folder (links not followed) with the contents of its files. */
inline std::map<std::string, std::string> contentsOf (const std::filesystem::path& folder)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator (folder))
        contents[std::filesystem::relative (entry.path(), folder).string()] = entry.is_regular_file() ? readFile (entry.path()) : "";
    return contents;
}

/** The lines of a text file; none when it cannot be read. */
inline std::vector<std::string> linesOf (const std::filesystem::path& file)
{
    std::istringstream text (readFile (file));
    std::vector<std::string> lines;
    for (std::string line; std::getline (text, line);)
        lines.push_back (line);
    return lines;
}

/** The names of the folder's entries, sorted; empty when it cannot be read. */
inline std::vector<std::string> namesIn (const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it (folder, error), end; ! error && it != end; it.increment (error))
        names.push_back (it->path().filename().string());
    std::sort (names.begin(), names.end());
    return names;
}

/** Files larger than the limit cannot grow while it is set; writes beyond it fail with EFBIG. */
class FileSizeLimit
{
public:
    explicit FileSizeLimit (rlim_t bytes)
    {
        ::getrlimit (RLIMIT_FSIZE, &saved);
        previousHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        ::setrlimit (RLIMIT_FSIZE, &limited);
    }

    ~FileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &saved);
        std::signal (SIGXFSZ, previousHandler);
    }

private:
    rlimit saved {};
    void (*previousHandler) (int) = nullptr;
};

/** Keeps new entries out of a folder, for root too (which ignores permission bits): the
    immutable attribute where the file system and the process's privileges allow it, else the
    permission bits. Undone when it goes. */
class UnwritableFolder
{
public:
    explicit UnwritableFolder (std::filesystem::path folderToLock) : folder (std::move (folderToLock))
    {
        using std::filesystem::perms;
        immutable = setImmutable (true);
        if (! immutable)
            std::filesystem::permissions (folder, perms::owner_write | perms::group_write | perms::others_write,
                                          std::filesystem::perm_options::remove);
    }

    ~UnwritableFolder() { release(); }

    /** The system's reason a new folder is refused; empty when one can be made after all. */
    std::string refusal() const
    {
        const auto probe = folder / "probe";
        if (::mkdir (probe.c_str(), 0755) == 0)
        {
            ::rmdir (probe.c_str());
            return {};
        }
        return std::generic_category().message (errno);
    }

    void release()
    {
        if (immutable)
            setImmutable (false);
        std::filesystem::permissions (folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
        immutable = false;
    }

private:
    bool setImmutable (bool on) const
    {
        const int descriptor = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        bool done = descriptor >= 0 && ::ioctl (descriptor, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl (descriptor, FS_IOC_SETFLAGS, &flags) == 0;
        if (descriptor >= 0)
            ::close (descriptor);
        return done;
    }

    std::filesystem::path folder;
    bool immutable = false;
};

} // namespace tolv::studio::test
