#pragma once

// A strict reader of JSON text (RFC 8259) for tests of what the sync client sends: it refuses
// anything a strict service would refuse (escapes JSON does not know, control characters in
// strings, "undefined", leading zeros, trailing text) and hands back every number as written.

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolv::testing
{

class StrictJson
{
public:
    /** The numbers of the text, as written, in order; throws std::runtime_error on any fault. */
    static std::vector<std::string> numbersIn (const std::string& text)
    {
        StrictJson reader (text);
        reader.value();
        reader.skipSpace();
        if (reader.at < text.size())
            reader.fail ("text after the value");
        return reader.numbers;
    }

private:
    explicit StrictJson (const std::string& textToRead) : text (textToRead) {}

    [[noreturn]] void fail (const std::string& what) const
    {
        throw std::runtime_error ("not strict JSON at " + std::to_string (at) + ": " + what);
    }

    char peek() const { return at < text.size() ? text[at] : '\0'; }

    void skipSpace()
    {
        while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')
            ++at;
    }

    void expect (char c)
    {
        if (peek() != c)
            fail (std::string ("expected '") + c + "'");
        ++at;
    }

    void literal (const std::string& word)
    {
        if (text.compare (at, word.size(), word) != 0)
            fail ("unknown literal");
        at += word.size();
    }

    void value()
    {
        skipSpace();
        switch (peek())
        {
            case '{': members ('}', true); break;
            case '[': members (']', false); break;
            case '"': string(); break;
            case 't': literal ("true"); break;
            case 'f': literal ("false"); break;
            case 'n': literal ("null"); break;
            default: number(); break;
        }
    }

    void members (char close, bool named)
    {
        ++at;
        skipSpace();
        if (peek() == close)
        {
            ++at;
            return;
        }
        for (;;)
        {
            if (named)
            {
                skipSpace();
                string();
                skipSpace();
                expect (':');
            }
            value();
            skipSpace();
            if (peek() == close)
            {
                ++at;
                return;
            }
            expect (',');
        }
    }

    void string()
    {
        expect ('"');
        for (;;)
        {
            const auto c = static_cast<unsigned char> (peek());
            if (at >= text.size() || c < 0x20)
                fail ("unterminated string or control character in it");
            ++at;
            if (c == '"')
                return;
            if (c != '\\')
                continue;
            const auto escape = peek();
            ++at;
            if (escape == 'u')
            {
                for (int i = 0; i < 4; ++i, ++at)
                    if (! std::isxdigit (static_cast<unsigned char> (peek())))
                        fail ("bad \\u escape");
            }
            else if (std::string ("\"\\/bfnrt").find (escape) == std::string::npos || escape == '\0')
            {
                fail ("unknown escape");
            }
        }
    }

    void digits()
    {
        if (! std::isdigit (static_cast<unsigned char> (peek())))
            fail ("digit expected");
        while (std::isdigit (static_cast<unsigned char> (peek())))
            ++at;
    }

    void number()
    {
        const auto start = at;
        if (peek() == '-')
            ++at;
        if (peek() == '0')
            ++at;
        else
            digits();
        if (peek() == '.')
        {
            ++at;
            digits();
        }
        if (peek() == 'e' || peek() == 'E')
        {
            ++at;
            if (peek() == '+' || peek() == '-')
                ++at;
            digits();
        }
        numbers.push_back (text.substr (start, at - start));
    }

    const std::string& text;
    std::size_t at = 0;
    std::vector<std::string> numbers;
};

} // namespace tolv::testing
