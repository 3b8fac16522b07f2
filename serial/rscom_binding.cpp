/*
 * Finds the serial port library on disk or through the dynamic loader, fills one function pointer
 * per routine and forwards calls through them. Each forwarding method calls bind() first, which
 * runs load() until it has succeeded once; after that the pointers are ready to use. Failures in
 * load() go to the fatal handler with a Czech message, so the methods never see a required routine
 * missing. Optional routines may stay null, and their methods then answer std::nullopt.
 */
#include "rscom_binding.h"

#include <dlfcn.h>
#include <exception>
#include <filesystem>
#include <link.h>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The loader's reason (dlerror: "PATH: reason", English) in Czech. Known
// reasons are named; any other keeps the loader's own words after a Czech one.
std::string loaderReason(const std::string &path, const char *dlerr) {
    std::string why = dlerr ? dlerr : "";
    // Only this file's own path is dropped. When a dependency cannot be opened, the message starts
    // with that library's name instead, and the name is needed below.
    if (why.rfind(path + ": ", 0) == 0)
        why.erase(0, path.size() + 2);
    struct Known {
        const char *english;
        const char *czech;
    };
    static const Known known[] = {
        {"invalid ELF header", "soubor není sdílená knihovna (chybná hlavička ELF)"},
        {"file too short", "soubor není sdílená knihovna (je příliš krátký)"},
        {"wrong ELF class", "knihovna je pro jinou architekturu (32bitová místo 64bitové nebo naopak)"},
        {"undefined symbol", "knihovně chybí funkce, kterou potřebuje"},
        {"cannot open shared object file", "knihovnu, na které závisí, nelze otevřít"},
    };
    for (const auto &k : known) {
        const auto at = why.find(k.english);
        if (at == std::string::npos)
            continue;
        // The offsets below step over the phrase and its separator: "undefined symbol" has 16
        // characters and ": " two more, hence 18.
        std::string czech = k.czech;
        // "cannot open shared object file: <strerror>" and "undefined symbol: <name>"
        // name what is missing before or after the phrase.
        if (std::string_view(k.english) == "undefined symbol" && at + 17 < why.size())
            czech += " („" + why.substr(at + 18) + "“)";
        // For "libx.so.1: cannot open shared object file", `at` is 11, and leaving off the ": "
        // keeps the 9 characters of the name.
        if (std::string_view(k.english) == "cannot open shared object file" && at > 2)
            czech += " („" + why.substr(0, at - 2) + "“)";
        return czech;
    }
    return "zavaděč knihovnu odmítl (" + why + ")";
}

} // namespace

std::vector<std::string> RscomBinding::defaultCandidates() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without the program's own path there are no folders to try, and an empty list leaves the
    // search to the loader.
    if (ec)
        return {};
    const fs::path dir = exe.parent_path();
    // For a program at /opt/app/bin/prog these are /opt/app/bin and the private folder taken
    // relative to /opt/app.
    return {(dir / kFileName).string(), (dir.parent_path() / RSCOM_PRIVATE_DIR / kFileName).string()};
}

RscomBinding::RscomBinding(FatalHandler fatal, std::vector<std::string> candidates, bool loaderSearch)
    : fatal_(std::move(fatal)), candidates_(std::move(candidates)), loaderSearch_(loaderSearch) {}

RscomBinding::~RscomBinding() = default; // the library stays loaded to the end

void RscomBinding::load() {
    // The code after each call relies on it not returning, for instance by using `handle_`
    // unchecked, so a handler that does return ends in std::terminate().
    auto die = [this](int number, const std::string &description) {
        fatal_(number, description);
        std::terminate(); // a fatal handler does not return
    };

    for (const auto &candidate : candidates_) {
        // Only an absent file passes the search on to the next place. One that exists but does not
        // load is reported at once, so a broken library is not silently replaced by another.
        if (::access(candidate.c_str(), F_OK) != 0)
            continue;
        // RTLD_NOW resolves the library's functions here, so an undefined one fails the load
        // instead of a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded
        // afterwards.
        handle_ = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            die(LibraryNotLoaded, "Knihovnu sériového portu „" + candidate + "“ nelze načíst: " + loaderReason(candidate, ::dlerror()));
        path_ = candidate;
        break;
    }
    if (!handle_ && loaderSearch_) {
        handle_ = ::dlopen(kFileName, RTLD_NOW | RTLD_LOCAL);
        if (handle_) {
            const link_map *map = nullptr;
            // The loader was given a bare name, so the place it settled on is asked for; the bare
            // name stands in when that fails.
            path_ = ::dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : kFileName;
        }
    }
    if (!handle_) {
        std::string where;
        for (const auto &candidate : candidates_)
            where += (where.empty() ? "" : ", ") + candidate;
        // Reads "A, B ani v knihovnách systému", or only the last part when there were no
        // candidates.
        if (loaderSearch_)
            where += std::string(where.empty() ? "" : " ani ") + "v knihovnách systému";
        die(LibraryNotLoaded,
            std::string("Knihovna sériového portu „") + kFileName + "“ nebyla nalezena (hledáno: " + where + ")");
    }

    struct Routine {
        const char *name;
        void **slot;
        bool required;
    };
#define RSCOM_ROW(name, result, params, required) {#name, reinterpret_cast<void **>(&name##_), required},
    // The table is expanded into rows of name, slot address and required flag, so a routine added
    // there is looked up here without further code.
    const Routine routines[] = {RSCOM_ROUTINES(RSCOM_ROW)};
#undef RSCOM_ROW
    std::string missing;
    int missingCount = 0;
    for (const auto &routine : routines) {
        *routine.slot = ::dlsym(handle_, routine.name);
        // All the names are gathered before reporting, so one message lists every missing routine.
        // An optional one just keeps its null slot.
        if (!*routine.slot && routine.required)
            missing += std::string(missingCount++ ? ", „" : "„") + routine.name + "“";
    }
    if (missingCount > 0)
        die(RoutineMissing, "V knihovně sériového portu „" + path_ + "“ " +
                                (missingCount == 1 ? "chybí funkce " : "chybějí funkce ") + missing);
    // Set last, once the slots are filled, because bind() skips load() from then on.
    bound_ = true;
}

bool RscomBinding::offers(std::string_view routine) {
    bind();
// Each row becomes one comparison with the routine's name; a name outside the table falls through
// to false.
#define RSCOM_OFFERS(name, result, params, required) \
    if (routine == #name)                            \
        return name##_ != nullptr;
    RSCOM_ROUTINES(RSCOM_OFFERS)
#undef RSCOM_OFFERS
    return false;
}

std::int16_t RscomBinding::OPENCOM(const std::string &settings) {
    bind();
    return OPENCOM_(settings.c_str());
}
std::int16_t RscomBinding::CLOSECOM() {
    bind();
    return CLOSECOM_();
}
std::int16_t RscomBinding::SENDSTRING(const std::string &text) {
    bind();
    return SENDSTRING_(text.c_str());
}
// A block beyond the routine's int32_t size is refused here: the library's
// ceiling, far below it, would refuse it anyway.
std::optional<std::int16_t> RscomBinding::SENDBLOCK(const std::uint8_t *bytes, std::size_t size) {
    bind();
    if (!SENDBLOCK_)
        return std::nullopt;
    // Checked before the cast below, which could turn a larger size negative. The 0 means a
    // refused block, while std::nullopt means the library has no such routine.
    if (size > std::size_t(INT32_MAX))
        return std::int16_t(0);
    return SENDBLOCK_(bytes, std::int32_t(size));
}
std::optional<std::int16_t> RscomBinding::GATHER(std::int16_t on) {
    bind();
    if (!GATHER_)
        return std::nullopt;
    return GATHER_(on);
}
std::int16_t RscomBinding::DTR(std::int16_t level) {
    bind();
    return DTR_(level);
}
std::int16_t RscomBinding::RTS(std::int16_t level) {
    bind();
    return RTS_(level);
}
std::optional<std::int16_t> RscomBinding::SENDBREAK(std::int16_t ms) {
    bind();
    if (!SENDBREAK_)
        return std::nullopt;
    return SENDBREAK_(ms);
}
std::int16_t RscomBinding::CTS() {
    bind();
    return CTS_();
}
std::int16_t RscomBinding::DSR() {
    bind();
    return DSR_();
}
std::int16_t RscomBinding::DCD() {
    bind();
    return DCD_();
}
std::int16_t RscomBinding::RI() {
    bind();
    return RI_();
}
std::optional<std::string> RscomBinding::ERRORTEXT() {
    bind();
    if (!ERRORTEXT_)
        return std::nullopt;
    const char *text = ERRORTEXT_();
    // The text is copied, so the caller does not depend on the library's buffer. A null pointer
    // becomes an empty text, distinct from the std::nullopt of a missing routine.
    return std::string(text ? text : "");
}
std::optional<std::int16_t> RscomBinding::PORTSTATE() {
    bind();
    if (!PORTSTATE_)
        return std::nullopt;
    return PORTSTATE_();
}
