/*
 * Sets or unsets one environment variable when made and restores it when dropped: the constructor
 * copies any earlier value into an optional, and the destructor writes it back or unsets the
 * variable when it was absent before. Copying is deleted, so each restore happens once.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tolv::app::test
{

/** Sets (or unsets) one environment variable for the scope of a test and restores it after. */
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* nameToSet, const char* value) : name (nameToSet)
    {
        // The old value is copied into a string here, because the pointer getenv returned may be
        // invalidated by the setenv or unsetenv that follows.
        if (const char* old = std::getenv (name))
            previous = old;

        if (value != nullptr)
            setenv (name, value, 1);
        else
            unsetenv (name);
    }

    ScopedEnvironment (const char* nameToSet, const std::string& value) : ScopedEnvironment (nameToSet, value.c_str()) {}

    ~ScopedEnvironment()
    {
        if (previous)
            setenv (name, previous->c_str(), 1);
        else
            unsetenv (name);
    }

    ScopedEnvironment (const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator= (const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name's text must outlive this object for the destructor to
    // use it.
    const char* name;
    std::optional<std::string> previous;
};

} // namespace tolv::app::test
