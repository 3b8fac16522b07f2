// Splits a received line into fields and reads its numbers.
#include "line_parser.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace plotdata {
namespace {

locale_t cLocale() {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

enum class Split { Semicolon, TabComma, Spaces };

void addField(std::string_view text, int column, bool decimalComma, ParsedLine &out) {
    text = trimmed(text);
    if (text.empty())
        return;
    Field f;
    f.column = column;
    if (const auto v = parseNumber(text, decimalComma)) {
        f.kind = Field::Value;
        f.value = *v;
        ++out.values;
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos && colon > 0) {
        f.name = trimmed(text.substr(0, colon));
        const std::string_view rest = trimmed(text.substr(colon + 1));
        if (rest.empty()) {
            f.kind = Field::Label;
            ++out.labels;
        } else if (const auto value = parseNumber(rest, decimalComma)) {
            f.kind = Field::Value;
            f.value = *value;
            ++out.values;
        } else {
            f.kind = Field::Word;
            f.name = text;
            ++out.words;
        }
    } else {
        f.kind = Field::Word;
        f.name = text;
        ++out.words;
    }
    out.fields.push_back(f);
}


// Between spaces, a name may hold spaces and its value may follow after a
// space: the words before a label or a named value are part of its name
// ("Label 1:10", "Label 1:"), and a number right after a label is its value
// ("Temp: 21.5"). Words that end in no name stay words.
void joinSpaced(const std::vector<Field> &tokens, ParsedLine &out) {
    const char *wordsFrom = nullptr; // the first of the words waiting for a name
    std::size_t wordsAt = 0;         // their first token
    std::optional<Field> label;      // a label waiting for its value
    auto push = [&](Field f) {
        f.column = int(out.fields.size()) + 1;
        ++(f.kind == Field::Value ? out.values : f.kind == Field::Label ? out.labels : out.words);
        out.fields.push_back(f);
    };
    auto flushWords = [&](std::size_t upTo) {
        if (wordsFrom)
            for (std::size_t k = wordsAt; k < upTo; ++k)
                push(tokens[k]);
        wordsFrom = nullptr;
    };
    auto flushLabel = [&] {
        if (label)
            push(*label);
        label.reset();
    };
    auto named = [&](const Field &f) {
        Field g = f;
        if (wordsFrom)
            g.name = std::string_view(wordsFrom, std::size_t(f.name.data() + f.name.size() - wordsFrom));
        wordsFrom = nullptr;
        return g;
    };
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const Field &t = tokens[k];
        if (t.kind == Field::Value && t.name.empty()) {
            if (label) {
                Field v = *label;
                v.kind = Field::Value;
                v.value = t.value;
                label.reset();
                push(v);
            } else {
                flushWords(k);
                push(t);
            }
        } else if (t.kind == Field::Word) {
            flushLabel();
            if (!wordsFrom) {
                wordsFrom = t.name.data();
                wordsAt = k;
            }
        } else { // a label or a named value
            flushLabel();
            const Field n = named(t);
            if (n.kind == Field::Label)
                label = n;
            else
                push(n);
        }
    }
    flushLabel();
    flushWords(tokens.size());
}

} // namespace

std::optional<double> parseNumber(std::string_view text, bool decimalComma) {
    // The grammar is checked here; std::from_chars would also take "inf",
    // "nan" and hexadecimal, and no leading '+'.
    std::size_t i = 0, n = text.size();
    bool plus = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        plus = text[i] == '+';
        ++i;
    }
    std::size_t digits = 0, comma = std::string_view::npos;
    while (i < n && isDigit(text[i]))
        ++i, ++digits;
    if (i < n && (text[i] == '.' || (decimalComma && text[i] == ','))) {
        if (text[i] == ',')
            comma = i;
        ++i;
        while (i < n && isDigit(text[i]))
            ++i, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t expDigits = 0;
        while (i < n && isDigit(text[i]))
            ++i, ++expDigits;
        if (expDigits == 0)
            return std::nullopt;
    }
    if (i != n)
        return std::nullopt;
    double value = 0;
    if (!plus && comma == std::string_view::npos) {
        const auto r = std::from_chars(text.data(), text.data() + n, value);
        if (r.ec == std::errc())
            return value;
    }
    // A leading '+', a decimal comma, or a number beyond a double's reach:
    // read from a copy, by strtod for the last (a tiny one is then 0, a huge
    // one infinite and no number to plot).
    char buffer[80];
    const std::size_t from = plus ? 1 : 0;
    if (n - from >= sizeof buffer)
        return std::nullopt; // no number that long is needed
    std::size_t m = 0;
    for (std::size_t k = from; k < n; ++k)
        buffer[m++] = k == comma ? '.' : text[k];
    buffer[m] = 0;
    const auto r = std::from_chars(buffer, buffer + m, value);
    if (r.ec == std::errc::result_out_of_range)
        value = ::strtod_l(buffer, nullptr, cLocale()); // Qt sets the user's locale, whose decimal sign may be a comma
    else if (r.ec != std::errc())
        return std::nullopt;
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

void parseLine(std::string_view line, ParsedLine &out) {
    out.fields.clear();
    out.values = out.labels = out.words = 0;
    Split split = Split::Spaces;
    for (const char c : line) {
        if (c == ';') {
            split = Split::Semicolon;
            break;
        }
        if (c == '\t' || c == ',')
            split = Split::TabComma; // a later ';' still wins
    }
    const bool decimalComma = split == Split::Semicolon;
    int column = 0;
    std::size_t start = 0;
    if (split == Split::Spaces) {
        // The tokens first, then what they make together.
        thread_local ParsedLine tokens;
        tokens.fields.clear();
        tokens.values = tokens.labels = tokens.words = 0;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && isBlank(line[i]))
                ++i;
            if (i == line.size())
                break;
            start = i;
            while (i < line.size() && !isBlank(line[i]))
                ++i;
            addField(line.substr(start, i - start), ++column, false, tokens);
        }
        joinSpaced(tokens.fields, out);
        return;
    }
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const bool end = i == line.size();
        const char c = end ? 0 : line[i];
        const bool separator = end || (split == Split::Semicolon ? c == ';' : (c == '\t' || c == ','));
        if (!separator)
            continue;
        const std::string_view text = line.substr(start, i - start);
        ++column;
        // A separator at the line's end ("a:1, b:2, ") makes no column.
        if (!(end && trimmed(text).empty()))
            addField(text, column, decimalComma, out);
        start = i + 1;
    }
}

} // namespace plotdata
