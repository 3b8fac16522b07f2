// What one received line holds for the plot: its values, named or by
// position, or a line of names, or nothing; no setting chooses the form.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace plotdata {

// One field of a line. A value has a name (`t:21.5`) or only its column, the
// field's place in the line from 1 (`21.5;40`: 21.5 in column 1, 40 in 2);
// a label is a name with nothing after its colon (`t:`); a word is any other
// field (`teplota`, `21.5C`).
struct Field {
    enum Kind { Value, Label, Word } kind = Word;
    std::string_view name; // a value's or label's name; a word's text
    double value = 0;
    int column = 0;
};

// The fields of a line, separated by the first rule that fits:
// - the line holds a `;`: fields are between semicolons, and a number may
//   have a decimal comma (`21,5;40` is 21.5 and 40);
// - it holds a tab or a comma: fields are between tabs and commas (`21,5`
//   is then 21 and 5);
// - otherwise fields are between runs of spaces.
// Spaces, tabs, CR and LF around a field are not part of it. Empty fields
// between two separators keep their column (`1;;3`: 3 is in column 3), except
// between spaces.
struct ParsedLine {
    std::vector<Field> fields;
    std::size_t values = 0, labels = 0, words = 0;
};
void parseLine(std::string_view line, ParsedLine &out);

// A number as the plot reads it: an optional sign, digits with an optional
// decimal point (or comma when `decimalComma`), at least one digit, and an
// optional exponent (`-1.5e3`, `+.5`, `7.`). Nothing else may be in the text.
std::optional<double> parseNumber(std::string_view text, bool decimalComma);

} // namespace plotdata
