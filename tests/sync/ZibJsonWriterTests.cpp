// The JSON text of request bodies: numbers within 15 decimal places, strict escapes, JUCE's layout.

#include "StrictJson.h"
#include "ZibJsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

using tolv::sync::JsonLayout;
using tolv::sync::jsonNumberText;
using tolv::sync::toJsonText;

struct NumberCase
{
    double value;
    const char* text; // worked out by hand: the value rounded to 15 places, trailing zeros dropped
};

TEST (JsonNumbers, HaveAtMostFifteenDecimalPlacesAndNoMoreThanNeeded)
{
    // Worked roundings: 2/3 rounds its 15th place up to 7, and 0.1 + 0.2 (0.30000000000000004)
    // drops to 0.3. 6e-16 rounds up to one unit of the 15th place, while 4e-16 falls to zero.
    // Whole values keep a trailing .0, and -0.0 loses its sign. Infinity and NaN, which JSON
    // cannot express, become null.
    const NumberCase cases[] {
        { 90353.0 / 391412.0, "0.230838604846045" },   // JUCE writes 0.2308386048460446
        { 180706.0 / 391412.0, "0.461677209692089" },
        { 1.0 / 3.0, "0.333333333333333" },
        { 2.0 / 3.0, "0.666666666666667" },
        { 0.1, "0.1" },
        { 0.1 + 0.2, "0.3" },
        { 97.12345678901235, "97.12345678901235" },
        { 123.456, "123.456" },
        { -2.5, "-2.5" },
        { 120.0, "120.0" },
        { 0.0, "0.0" },
        { -0.0, "0.0" },
        { 1e-15, "0.000000000000001" },
        { 6e-16, "0.000000000000001" },
        { 4e-16, "0.0" },                               // JUCE writes 4e-16
        { -4e-16, "0.0" },
        { 0.9999999999999996, "1.0" },
        { 1e20, "100000000000000000000.0" },
        { std::numeric_limits<double>::infinity(), "null" },
        { std::nan (""), "null" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (jsonNumberText (c.value), c.text) << c.value;
}

// Properties are set in the order given, which the layout tests depend on. The returned var keeps
// its own reference, so the object outlives the local pointer.
juce::var objectOf (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto object = juce::DynamicObject::Ptr (new juce::DynamicObject());
    for (const auto& [name, value] : members)
        object->setProperty (name, value);
    return juce::var (object.get());
}

TEST (JsonText, KeepsJucesLayoutOnOneLineAndOnMany)
{
    juce::Array<juce::var> ids { "a", "b" };
    const auto value = objectOf ({ { "songIds", ids }, { "empty", juce::Array<juce::var>() }, { "flag", true },
                                   { "count", 7 }, { "big", juce::int64 (1) << 40 }, { "nested", objectOf ({ { "x", "y" } }) } });

    // JUCE's toString with true is the one-line form and with false the multi-line one, and the
    // writer must match both exactly. 1 << 40 stays an integer, 1099511627776, not a double.
    EXPECT_EQ (toJsonText (value, JsonLayout::oneLine), juce::JSON::toString (value, true));
    EXPECT_EQ (toJsonText (value, JsonLayout::multiLine), juce::JSON::toString (value, false));
    EXPECT_EQ (toJsonText (value, JsonLayout::oneLine),
               R"({"songIds": ["a", "b"], "empty": [], "flag": true, "count": 7, "big": 1099511627776, "nested": {"x": "y"}})");
}

TEST (JsonText, EscapesEveryStringTheWayStrictJsonReadsIt)
{
    const auto text = juce::String ("q\" b\\ \a \b \f \n \r \t \x01 \x7f ") + juce::String::charToString (0xe9)
                    + juce::String::charToString (0x1f3b5);
    const auto json = toJsonText (objectOf ({ { "title", text }, { "nothing", juce::var() } }), JsonLayout::oneLine);

    EXPECT_EQ (json, R"({"title": "q\" b\\ \u0007 \b \f \n \r \t \u0001 \u007f \u00e9\ud83c\udfb5", "nothing": null})");
    // The strict reader throws on any escape or number it does not accept.
    EXPECT_NO_THROW (tolv::testing::StrictJson::numbersIn (json.toStdString()));
}

TEST (JsonText, WritesDoublesByTheFifteenPlaceRule)
{
    const auto json = toJsonText (objectOf ({ { "proportion", 90353.0 / 391412.0 }, { "bpm", 120.0 } }), JsonLayout::multiLine);
    EXPECT_EQ (tolv::testing::StrictJson::numbersIn (json.toStdString()), (std::vector<std::string> { "0.230838604846045", "120.0" }));
}

} // namespace
