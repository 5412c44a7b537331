#include "StudioCommandLine.h"

namespace
{

juce::StringArray tokensOf (const juce::String& commandLine)
{
    juce::StringArray tokens;
    tokens.addTokens (commandLine, true);
    tokens.removeEmptyStrings();
    return tokens;
}

int libraryValueIndex (const juce::StringArray& tokens)
{
    const auto option = tokens.indexOf ("--library");
    return option >= 0 && option + 1 < tokens.size() ? option + 1 : -1;
}

} // namespace

juce::String libraryArgument (const juce::String& commandLine)
{
    const auto tokens = tokensOf (commandLine);
    const auto index = libraryValueIndex (tokens);
    return index < 0 ? juce::String() : tokens[index].unquoted();
}

juce::String withAbsoluteLibraryArgument (const juce::String& commandLine, const juce::File& workingFolder)
{
    auto tokens = tokensOf (commandLine);
    const auto index = libraryValueIndex (tokens);

    if (index < 0)
        return commandLine;

    const auto path = tokens[index].unquoted();

    if (path.isEmpty() || juce::File::isAbsolutePath (path))
        return commandLine;

    const auto absolute = workingFolder.getChildFile (path).getFullPathName();
    tokens.set (index, absolute.containsChar (' ') ? absolute.quoted() : absolute);
    return tokens.joinIntoString (" ");
}
