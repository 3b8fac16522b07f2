// A file written whole or not at all: into a temporary file beside it, put
// in its place by a rename once everything is on the disk, with the reason
// in Czech when a step fails.
#pragma once

#include <QString>

#include <cstddef>
#include <string>

namespace plot {

class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile(); // a file not committed is removed
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Each gives an empty string when it went well, else why not.
    QString open(const QString &file);
    QString write(const char *data, std::size_t size);
    QString commit();

private:
    QString failed(const char *what, int err);
    std::string target_, temporary_;
    QString shown_; // the file's name as messages write it
    int fd_ = -1;
};

} // namespace plot
