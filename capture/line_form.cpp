// Received bytes as stamped lines of UTF-8 text, under the pane's line end.
#include "line_form.h"

#include "cp1250.h"

#include <array>
#include <string_view>

namespace capture {
namespace {

constexpr unsigned char kCr = '\r', kLf = '\n';

// Each byte's text in the file: as the pane copies it, but a CR or LF that
// is shown rather than a break is a picture, so that every LF ends a line.
const std::array<std::string, 256> &utf8Table() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        for (int b = 0; b < 256; ++b) {
            const char32_t c = b == kCr ? 0x240D /* ␍ */ : b == kLf ? 0x240A /* ␊ */ : cp1250::copiedAs(std::uint8_t(b));
            cp1250::appendUtf8(t[std::size_t(b)], c);
        }
        return t;
    }();
    return table;
}

} // namespace

void LineForm::setRule(received::LineEnd rule) {
    if (rule == rule_)
        return;
    // A CR held for its pair is shown under the old rule's terms: it had no
    // LF after it so far.
    if (heldCr_) {
        heldCr_ = false;
        shown(kCr, heldCrWhen_);
    }
    afterCr_ = false;
    rule_ = rule;
}

void LineForm::begin(received::Micros when) {
    if (begun_)
        return;
    begun_ = true;
    line_.assign(stamper_(when));
    line_ += ' ';
}

void LineForm::shown(unsigned char b, received::Micros when) {
    begin(when);
    shows_ = true;
    line_ += utf8Table()[b];
}

void LineForm::endLine(std::string &out) {
    out += line_;
    out += '\n';
    line_.clear();
    begun_ = shows_ = false;
}

void LineForm::byte(unsigned char b, received::Micros when, std::string &out) {
    using received::LineEnd;
    switch (rule_) {
    case LineEnd::Cr:
    case LineEnd::Lf: {
        const unsigned char breaks = rule_ == LineEnd::Cr ? kCr : kLf;
        const unsigned char hidden = rule_ == LineEnd::Cr ? kLf : kCr;
        begin(when);
        if (b == breaks)
            endLine(out);
        else if (b != hidden)
            shown(b, when);
        return;
    }
    case LineEnd::Any:
        begin(when);
        if (b == kCr) {
            endLine(out);
        } else if (b == kLf) {
            if (!afterCr_) // the LF of a CR LF pair is hidden
                endLine(out);
        } else {
            shown(b, when);
        }
        afterCr_ = b == kCr;
        return;
    case LineEnd::CrLf:
        if (heldCr_) {
            heldCr_ = false;
            if (b == kLf) {
                begin(heldCrWhen_);
                endLine(out);
                return;
            }
            shown(kCr, heldCrWhen_);
        }
        if (b == kCr) {
            heldCr_ = true;
            heldCrWhen_ = when;
            begin(when);
        } else {
            shown(b, when);
        }
        return;
    }
}

void LineForm::add(const received::Slice &slice, std::string &out) {
    const auto *p = reinterpret_cast<const unsigned char *>(slice.bytes.data());
    const std::size_t n = slice.bytes.size();
    std::size_t next = 0; // the next arrival
    received::Micros when = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (next < slice.arrivals.size() && slice.arrivals[next].offset <= i)
            when = slice.arrivals[next++].when;
        byte(p[i], when, out);
    }
}

void LineForm::finish(std::string &out) {
    if (heldCr_) {
        heldCr_ = false;
        shown(kCr, heldCrWhen_);
    }
    if (shows_)
        endLine(out);
    line_.clear();
    begun_ = shows_ = afterCr_ = false;
}

} // namespace capture
