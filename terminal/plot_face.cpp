// Loads the plot's library the first time a plot is asked for.
#include "plot_face.h"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>

namespace terminal {

PlotFace *createPlot(QWidget *parent, QString &reason) {
    // Loaded once and kept to the end: widgets made by it may outlive any
    // one caller.
    static void *handle = nullptr;
    static CreatePlot create = nullptr;
    if (!create) {
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        const std::filesystem::path file = exe.parent_path().parent_path() / "lib" / "varnel" / "plot.so";
        if (!handle)
            handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = ::dlerror();
            reason = QStringLiteral("Graf nelze ukázat: jeho knihovnu „%1“ nelze načíst (%2)")
                         .arg(QString::fromStdString(file.string()), QString::fromLocal8Bit(why ? why : ""));
            return nullptr;
        }
        create = reinterpret_cast<CreatePlot>(::dlsym(handle, kCreatePlot));
        if (!create) {
            reason = QStringLiteral("Graf nelze ukázat: knihovna „%1“ nemá %2")
                         .arg(QString::fromStdString(file.string()), QString::fromLatin1(kCreatePlot));
            return nullptr;
        }
    }
    return create(parent);
}

} // namespace terminal
