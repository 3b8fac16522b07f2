// The window as data: every control with its kind, caption, font, focus order
// and place, and the two editions, which differ in title, in six places and in
// which controls take the room of a window made larger than its start size.
#pragma once

#include <array>
#include <string_view>

namespace terminal {

enum class Kind {
    LineEdit,        // single line, editable
    LineReadOnly,    // single line, read-only
    PaneEdit,        // multi-line, both scroll bars, editable
    PaneReadOnly,    // multi-line, both scroll bars, read-only
    Label,
    PushButton,
    CheckBox,
    Timer,
};

// Places and sizes in twips: 1/1440 inch, 15 to a device-independent pixel.
constexpr int kTwipsPerPixel = 15;
struct Twips {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const Twips &) const = default;
};
constexpr int kClientWidth = 7995;
constexpr int kClientHeight = 7260;

struct Control {
    std::string_view name;
    Kind kind;
    std::string_view caption; // UTF-8; the initial text of a text box
    double pointSize;          // Arial; 0: the window's default font
    int tab;                   // place in the focus order; -1: none
    Twips place;               // zero where the edition sets it
};

inline constexpr auto kControls = std::to_array<Control>({
    {"Text1", Kind::LineEdit, "COM1:9600,N,8,1", 12, 0, {}},
    {"Label4", Kind::Label, "ZÁPIS TEXT", 8.25, 1, {}},
    {"Label5", Kind::Label, "ČTENÍ TEXT", 8.25, 2, {}},
    {"Text4", Kind::PaneEdit, "", 9.75, 3, {}},
    {"Text5", Kind::PaneReadOnly, "", 9.75, 4, {}},
    {"Command1", Kind::PushButton, "NOVÉ PARAMETRY COM", 8.25, 5, {5520, 360, 2175, 495}},
    {"Check1", Kind::CheckBox, "DTR", 8.25, 6, {1920, 1920, 615, 195}},
    {"Check2", Kind::CheckBox, "RTS", 8.25, 7, {3000, 1920, 615, 195}},
    {"Check3", Kind::CheckBox, "CTS", 8.25, 8, {4080, 1920, 615, 210}},
    {"Check4", Kind::CheckBox, "DSR", 8.25, 9, {5160, 1920, 615, 255}},
    {"Check5", Kind::CheckBox, "DCD", 8.25, 10, {6240, 1920, 615, 210}},
    {"Check6", Kind::CheckBox, "RI", 8.25, 11, {7320, 1920, 495, 210}},
    {"Command2", Kind::PushButton, "smazat vše", 8.25, 12, {120, 1080, 975, 615}},
    {"Command3", Kind::PushButton, "UKONČENÍ PROGRAMU", 8.25, 13, {120, 240, 1215, 615}},
    {"Label6", Kind::Label, "NAVOLENÝ SÉRIOVÝ PORT \" COM \"", 8.25, 14, {2280, 240, 2655, 255}},
    {"Command6", Kind::PushButton, "smazat zápis text", 8.25, 15, {1440, 1080, 1095, 615}},
    {"Command7", Kind::PushButton, "smazat čtení text", 8.25, 16, {2880, 1080, 1095, 615}},
    {"Command8", Kind::PushButton, "OTEVŘÍT COM", 8.25, 17, {5640, 1080, 975, 615}},
    {"Command9", Kind::PushButton, "ZAVŘÍT COM", 8.25, 18, {6960, 1080, 855, 615}},
    {"Command10", Kind::PushButton, "uložit zápis/čtení", 0, 19, {4320, 1080, 975, 615}},
    {"Command4", Kind::PushButton, "ODESLAT ZÁPIS TEXT", 8.25, 20, {120, 1920, 1455, 615}},
    {"Label1", Kind::Label, "sériový port \"com\"", 9.75, 21, {2520, 2400, 1575, 255}},
    {"Text2", Kind::LineReadOnly, "", 8.25, 22, {}},
    {"Timer1", Kind::Timer, "", 0, -1, {}},
});

// How a control takes the room of a window larger than its start size: it
// widens by what the window gained in width, grows taller by what it gained
// in height, or both. Its top-left corner never moves, nor does any other
// control.
enum class Grows { No, Wide, Tall, Both };

struct EditionPlace {
    std::string_view control;
    Twips place;
    Grows grows = Grows::No;
};

struct Edition {
    std::string_view program;
    std::string_view title; // UTF-8
    std::array<EditionPlace, 6> places;
};

// The send pane above the receive pane: both panes widen with the window, the
// receive pane takes the new height.
inline constexpr Edition kStacked = {
    "varnel",
    "VARNEL – sériový terminál (zápis nad čtením)",
    {{{"Text1", {2040, 480, 3015, 375}},
      {"Text2", {4200, 2400, 2775, 315}, Grows::Wide},
      {"Label4", {360, 2760, 975, 255}},
      {"Text4", {120, 3000, 7695, 1215}, Grows::Wide},
      {"Label5", {240, 4560, 855, 255}},
      {"Text5", {120, 4800, 7695, 2295}, Grows::Both}}},
};

// The send pane left of the receive pane: the receive pane takes the new
// width, both panes the new height.
inline constexpr Edition kSideBySide = {
    "tosmik",
    "TOSMIK – sériový terminál (zápis vedle čtení)",
    {{{"Text1", {1920, 480, 3375, 375}},
      {"Text2", {4200, 2400, 3015, 315}, Grows::Wide},
      {"Label4", {360, 2880, 975, 255}},
      {"Text4", {240, 3120, 3375, 3975}, Grows::Tall},
      {"Label5", {4320, 2880, 855, 255}},
      {"Text5", {4080, 3120, 3615, 3975}, Grows::Both}}},
};

// A control's place in an edition.
constexpr Twips placeOf(const Control &control, const Edition &edition) {
    for (const auto &p : edition.places)
        if (p.control == control.name)
            return p.place;
    return control.place;
}

// How a control grows in an edition; only the edition's rows grow.
constexpr Grows growthOf(const Control &control, const Edition &edition) {
    for (const auto &p : edition.places)
        if (p.control == control.name)
            return p.grows;
    return Grows::No;
}

} // namespace terminal
