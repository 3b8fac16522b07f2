// Writes a file through a temporary one beside it and a rename.
#include "save_file.h"

#include "syserror.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plot {

// Saves data under a target name that keeps its earlier content until the final rename. The calls
// go open, write as often as needed, then commit. fd_ and temporary_ hold what is still to be
// cleaned up, so the destructor can undo a save stopped at any step.
AtomicFile::~AtomicFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
}

QString AtomicFile::failed(const char *what, int err) {
    return QStringLiteral("Soubor „%1“ nelze uložit: %2 (%3)")
        .arg(shown_, QString::fromUtf8(what), QString::fromStdString(syserror::describe(err)));
}

QString AtomicFile::open(const QString &file) {
    shown_ = QDir::cleanPath(QFileInfo(file).absoluteFilePath());
    target_ = QFile::encodeName(shown_).toStdString();
    std::string name = target_ + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return failed("ve složce nelze vytvořit soubor", errno);
    fd_ = fd;
    temporary_ = name;
    // mkstemp makes it for its owner alone; a saved file gets what the umask allows.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    return {};
}

QString AtomicFile::write(const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed("zápis selhal", errno);
        // write may take fewer bytes than asked, so the loop goes on with the rest.
        data += n;
        size -= std::size_t(n);
    }
    return {};
}

QString AtomicFile::commit() {
    if (::fsync(fd_) != 0)
        return failed("zápis na disk selhal", errno);
    const int fd = fd_;
    // Cleared before close, so that the destructor can't close the same descriptor number again if
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0)
        return failed("zápis na disk selhal", errno);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0)
        return failed("soubor nelze dát na jeho místo", errno);
    // The temporary name is gone after the rename; empty, it gives the destructor nothing to
    // unlink.
    temporary_.clear();
    return {};
}

} // namespace plot
