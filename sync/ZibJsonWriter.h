#pragma once

// Writes the JSON bodies the sync client sends. The cloud service refuses any number with more
// than 15 decimal places and any text that is not strict JSON; JUCE 7's own writer gives doubles
// up to 20 places whatever it is asked, and writes a BEL character as "\a" and an undefined value
// as "undefined". This writer keeps JUCE's layout (so descriptions and their fingerprints stay as
// they were) and writes numbers and escapes by the JSON rules.

#include <juce_core/juce_core.h>

#include <string>

namespace tolv::sync
{

/** The most decimal places a number in a request body may have. */
inline constexpr int maximumJsonDecimalPlaces = 15;

/** The shortest plain decimal text (at most 15 decimal places) that reads back as the value
    rounded to 15 decimal places; a whole number keeps one ".0" place, as JUCE writes it. Values
    that JSON cannot hold (infinities, NaN) are written as null.
*/
std::string jsonNumberText (double value);

enum class JsonLayout
{
    oneLine,   // {"a": 1, "b": [2, 3]}
    multiLine  // two-space indentation, CR LF line ends
};

/** The value as JSON text. Objects must be DynamicObjects; their members keep their order. */
juce::String toJsonText (const juce::var& value, JsonLayout layout);

} // namespace tolv::sync
