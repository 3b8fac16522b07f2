// librscom.so, bound by name at run time. The first call loads the library
// and looks up every routine at once, so that a missing one shows at once
// and not later, when the user may have unsaved panes.
#pragma once

#include "routines.h"
#include "serial_library.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <functional>
#include <string>
#include <vector>

// Numbers of the errors that end the program when the library cannot serve.
enum BindingError : int {
    LibraryNotLoaded = 1,
    RoutineMissing = 2,
};

// Shows the error and ends the program; must not return.
using FatalHandler = std::function<void(int number, const std::string &description)>;

class RscomBinding final : public SerialLibrary {
public:
    static constexpr const char *kFileName = "librscom.so";

    // The places tried, in order: the program's own folder (where a library
    // put in place of ours goes), then the library's own folder beside it,
    // ../lib/varnel; then the dynamic loader's usual search, which starts with
    // the program's RUNPATH, the same folder.
    static std::vector<std::string> defaultCandidates();

    RscomBinding(FatalHandler fatal, std::vector<std::string> candidates = defaultCandidates(),
                 bool loaderSearch = true);
    ~RscomBinding() override;
    RscomBinding(const RscomBinding &) = delete;
    RscomBinding &operator=(const RscomBinding &) = delete;

    // Loads the library now; called by every routine, and at most once does work.
    void bind() override {
        if (!bound_)
            load();
    }
    std::string loadedPath() const { return path_; }
    bool offers(std::string_view routine) override;

    std::int16_t OPENCOM(const std::string &settings) override;
    std::int16_t CLOSECOM() override;
    std::int16_t SENDSTRING(const std::string &text) override;
    std::optional<std::int16_t> SENDBLOCK(const std::uint8_t *bytes, std::size_t size) override;
    std::optional<std::size_t> TXPENDING() override {
        bind();
        if (!TXPENDING_)
            return std::nullopt;
        return std::size_t(std::max<std::int32_t>(TXPENDING_(), 0));
    }
    std::int16_t READBYTE() override {
        bind();
        return READBYTE_();
    }
    std::optional<std::size_t> READBLOCK(std::uint8_t *buffer, std::size_t size) override {
        bind();
        if (!READBLOCK_)
            return std::nullopt;
        const std::int32_t n = READBLOCK_(buffer, std::int32_t(std::min<std::size_t>(size, INT32_MAX)));
        return std::size_t(std::max<std::int32_t>(n, 0));
    }
    std::optional<std::size_t> READTIMED(std::uint8_t *buffer, std::size_t size, std::int64_t &when) override {
        bind();
        if (!READTIMED_)
            return std::nullopt;
        const std::int32_t n = READTIMED_(buffer, std::int32_t(std::min<std::size_t>(size, INT32_MAX)), &when);
        return std::size_t(std::max<std::int32_t>(n, 0));
    }
    std::optional<std::int16_t> GATHER(std::int16_t on) override;
    std::int16_t DTR(std::int16_t level) override;
    std::int16_t RTS(std::int16_t level) override;
    std::optional<std::int16_t> SENDBREAK(std::int16_t ms) override;
    std::int16_t CTS() override;
    std::int16_t DSR() override;
    std::int16_t DCD() override;
    std::int16_t RI() override;
    std::optional<std::string> ERRORTEXT() override;
    std::optional<std::int16_t> PORTSTATE() override;

private:
    void load();

    FatalHandler fatal_;
    std::vector<std::string> candidates_;
    bool loaderSearch_;
    bool bound_ = false;
    void *handle_ = nullptr;
    std::string path_;

    // One pointer per row of the routine table, null until bound (and for
    // an optional routine the library lacks).
    using int16_t = std::int16_t;
    using int32_t = std::int32_t;
    using int64_t = std::int64_t;
    using uint8_t = std::uint8_t;
#define RSCOM_SLOT(name, result, params, required) result(*name##_) params = nullptr;
    RSCOM_ROUTINES(RSCOM_SLOT)
#undef RSCOM_SLOT
};
