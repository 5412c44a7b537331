#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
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

} // namespace tolv::studio::test
