#pragma once

#include <filesystem>

namespace tolv::studio
{

/** Owns one open file descriptor and closes it exactly once. Holding the descriptor of a file
    also keeps its data alive after a rename replaced or an unlink removed its name: the space
    is freed only when the last descriptor closes. */
class FileHandle
{
public:
    FileHandle() noexcept = default;
    explicit FileHandle (int descriptorToOwn) noexcept : descriptor (descriptorToOwn) {}
    ~FileHandle() { reset(); }

    FileHandle (FileHandle&& other) noexcept : descriptor (other.release()) {}
    FileHandle& operator= (FileHandle&& other) noexcept;

    FileHandle (const FileHandle&) = delete;
    FileHandle& operator= (const FileHandle&) = delete;

    /** Opens a file for reading; an empty handle when it cannot be opened. */
    static FileHandle openForReading (const std::filesystem::path& path) noexcept;

    int get() const noexcept { return descriptor; }
    explicit operator bool() const noexcept { return descriptor >= 0; }

    /** Closes the descriptor, if any; a failure of the close is not reported. */
    void reset() noexcept;

    int release() noexcept;

private:
    int descriptor = -1;
};

} // namespace tolv::studio
