/*
 * Turns juce::var trees into JSON text by recursive descent. writeValue dispatches on the var's
 * type, writeItems lays out array elements and object members on one line or indented, and
 * writeString escapes text one character at a time. Doubles go through jsonNumberText, which
 * rounds to at most maximumJsonDecimalPlaces and then trims to the fewest places that still read
 * back the same. Everything is written to one MemoryOutputStream and returned as UTF-8, and a
 * value with no JSON form throws std::invalid_argument.
 */
#include "ZibJsonWriter.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace tolv::sync
{
namespace
{

constexpr int indentSize = 2;

std::string fixedText (double value, int decimalPlaces)
{
    char buffer[400]; // the largest double has 309 digits before the point
    // Fixed notation with exactly decimalPlaces digits after the point; result.ptr marks the end
    // of the written text, so the string is built from the buffer up to that point.
    const auto result = std::to_chars (buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimalPlaces);
    return { buffer, result.ptr };
}

double readBack (const std::string& text)
{
    double value = 0.0;
    // If from_chars cannot parse the text, value keeps its initial 0.0.
    std::from_chars (text.data(), text.data() + text.size(), value);
    return value;
}

void writeEscaped (juce::MemoryOutputStream& out, juce::juce_wchar c)
{
    out << "\\u" << juce::String::toHexString (static_cast<int> (c)).paddedLeft ('0', 4);
}

void writeString (juce::MemoryOutputStream& out, const juce::String& text)
{
    out << '"';
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        switch (c)
        {
            case '"':  out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\b': out << "\\b"; break;
            case '\f': out << "\\f"; break;
            case '\t': out << "\\t"; break;
            case '\r': out << "\\r"; break;
            case '\n': out << "\\n"; break;
            default:
                if (c >= 32 && c < 127)
                {
                    out << static_cast<char> (c);
                }
                else if (c > 0xffff)
                {
                    // Outside the basic plane: a UTF-16 surrogate pair, as JSON requires.
                    const auto offset = c - 0x10000;
                    // Worked example for U+1F600: offset 0xF600, high unit 0xd800 + 0x3d = 0xd83d,
                    // low unit 0xdc00 + 0x200 = 0xde00.
                    writeEscaped (out, 0xd800 + (offset >> 10));
                    writeEscaped (out, 0xdc00 + (offset & 0x3ff));
                }
                else
                {
                    writeEscaped (out, c);
                }
                break;
        }
    }
    out << '"';
}

void writeSpaces (juce::MemoryOutputStream& out, int count)
{
    out.writeRepeatedByte (' ', static_cast<std::size_t> (count));
}

void writeValue (juce::MemoryOutputStream& out, const juce::var& value, int indent, JsonLayout layout);

/** The members or elements between the brackets, in JUCE's layout: ", " on one line, else one per
    line indented by two more spaces.
*/
template <typename WriteItem>
void writeItems (juce::MemoryOutputStream& out, int count, int indent, JsonLayout layout, WriteItem&& writeItem)
{
    const bool oneLine = layout == JsonLayout::oneLine;
    // An empty container writes nothing between its brackets, giving [] or {} with no line break,
    // even in the multi-line layout.
    if (count == 0)
        return;
    if (! oneLine)
        out << juce::newLine;

    for (int i = 0; i < count; ++i)
    {
        if (! oneLine)
            writeSpaces (out, indent + indentSize);
        writeItem (i);
        // The separator goes after every item except the last; in the multi-line layout the comma
        // comes before the line end.
        if (i < count - 1)
            out << (oneLine ? ", " : ",");
        if (! oneLine)
            out << juce::newLine;
    }
    // Indents the closing bracket to the container's own level, which is two spaces less than its
    // items.
    if (! oneLine)
        writeSpaces (out, indent);
}

void writeValue (juce::MemoryOutputStream& out, const juce::var& value, int indent, JsonLayout layout)
{
    if (value.isString())
        writeString (out, value.toString());
    else if (value.isVoid() || value.isUndefined())
        out << "null";
    else if (value.isBool())
        out << (static_cast<bool> (value) ? "true" : "false");
    else if (value.isInt() || value.isInt64())
        out << juce::String (static_cast<juce::int64> (value));
    else if (value.isDouble())
        out << juce::String (jsonNumberText (static_cast<double> (value)));
    else if (const auto* array = value.getArray())
    {
        out << '[';
        writeItems (out, array->size(), indent, layout,
                    [&] (int i) { writeValue (out, array->getReference (i), indent + indentSize, layout); });
        out << ']';
    }
    else if (auto* object = value.getDynamicObject())
    {
        // Members are written in the property set's own order, which is the order in which they
        // were set.
        const auto& members = object->getProperties();
        out << '{';
        writeItems (out, members.size(), indent, layout, [&] (int i) {
            writeString (out, members.getName (i).toString());
            out << ": ";
            writeValue (out, members.getValueAt (i), indent + indentSize, layout);
        });
        out << '}';
    }
    else
    {
        // Reached by any var that is none of the types above and holds neither an array nor a
        // DynamicObject, for example binary data.
        throw std::invalid_argument ("A request body holds a value that JSON cannot express");
    }
}

} // namespace

std::string jsonNumberText (double value)
{
    if (! std::isfinite (value))
        return "null";

    // The fewest places whose text reads back as the same number as the 15-place text does.
    const auto rounded = readBack (fixedText (value, maximumJsonDecimalPlaces));
    if (rounded == 0.0)
        return "0.0"; // also for values that round to minus zero

    // Tries 0, 1, 2 and more places. For 0.1, "0" fails and "0.1" matches; for 3.0, "3" matches at
    // once and gains ".0". The loop stops at 15 places at the latest.
    for (int places = 0;; ++places)
        if (auto text = fixedText (value, places); places == maximumJsonDecimalPlaces || readBack (text) == rounded)
            return places == 0 ? text + ".0" : text;
}

juce::String toJsonText (const juce::var& value, JsonLayout layout)
{
    juce::MemoryOutputStream out;
    // The top-level value starts at indent 0, and each nesting level adds indentSize.
    writeValue (out, value, 0, layout);
    return out.toUTF8();
}

} // namespace tolv::sync
