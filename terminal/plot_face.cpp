// Loads the plot's library the first time a plot is asked for.
#include "plot_face.h"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>

namespace terminal {

namespace {

// The library's entry point, or nothing and a Czech reason. A library that
// loads is kept to the end: widgets made by it may outlive any one caller.
CreatePlot load(const std::string &file, QString &reason) {
    void *handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = ::dlerror();
        const QString said = QString::fromLocal8Bit(why ? why : "");
        reason = QStringLiteral("Graf nelze ukázat: jeho knihovnu „%1“ nelze načíst (%2)")
                     .arg(QString::fromStdString(file), said);
        // QCustomPlot comes in a package of its own; name it when it is what is missing.
        if (said.contains(QLatin1String("QCustomPlot")))
            reason += QStringLiteral("; chybí balík libqcustomplot2.1-qt6");
        return nullptr;
    }
    auto create = reinterpret_cast<CreatePlot>(::dlsym(handle, kCreatePlot));
    if (!create) {
        reason = QStringLiteral("Graf nelze ukázat: knihovna „%1“ nemá %2")
                     .arg(QString::fromStdString(file), QString::fromLatin1(kCreatePlot));
        ::dlclose(handle);
    }
    return create;
}

} // namespace

PlotFace *createPlotFrom(const std::string &file, QWidget *parent, QString &reason) {
    const CreatePlot create = load(file, reason);
    return create ? create(parent) : nullptr;
}

PlotFace *createPlot(QWidget *parent, QString &reason) {
    static CreatePlot create = nullptr;
    if (!create) {
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        create = load((exe.parent_path().parent_path() / "lib" / "varnel" / "plot.so").string(), reason);
        if (!create)
            return nullptr;
    }
    return create(parent);
}

} // namespace terminal
