// The blocks the saving tests write: each names its writer and number in the
// send pane, so that a block found in the file tells whose it is.
#pragma once

#include "datalog.h"

#include <string>

inline std::string sampleBlock(const std::string &tag, int i, std::size_t size) {
    return datalog::buildBlock({}, tag + " " + std::to_string(i), std::string(size, char('a' + i % 26)));
}
