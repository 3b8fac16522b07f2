// The floor of the line rate: what the toolkit alone spends showing a trickle.
#pragma once

#include <QFont>
#include <QSize>

namespace bench {

// Runs `seconds` of a bare widget of `size` and `font` that, every 100 ms,
// scrolls by the lines that came at 144 lines a second and draws the new
// rows, and gives the CPU it used in that time. It runs in a child process
// (the same program with --floor-child), so that the figure is its own.
double floorSeconds(const char *self, QSize size, const QFont &font, double seconds);

// The child's side: argv[2..] are SECONDS WIDTH HEIGHT FONT (QFont::toString).
int floorChild(int argc, char **argv);

} // namespace bench
