#include "syserror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <locale.h>
#include <map>

TEST(SystemError, EveryNumberHasItsOwnDescriptionAndNoneIsTheSystemsEnglish) {
    // The C library's own English texts are the oracle: ours must differ from
    // each of them, and every number it knows gets a text of its own.
    const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    ASSERT_NE(c, locale_t(0));
    std::map<std::string, int> seen;
    for (int err = 1; err <= 133; ++err) {
        SCOPED_TRACE(err);
        const std::string text = syserror::describe(err);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, strerror_l(err, c));
        if (std::strncmp(strerror_l(err, c), "Unknown error", 13) == 0) {
            EXPECT_EQ(text, "systémová chyba"); // a number Linux leaves unused
            continue;
        }
        const auto [at, fresh] = seen.emplace(text, err);
        EXPECT_TRUE(fresh) << "same as errno " << at->second << ": " << text;
    }
    freelocale(c);
}

TEST(SystemError, KeyNumbersReadAsWritten) {
    struct Case {
        int err;
        const char *text;
    } cases[] = {
        {ENAMETOOLONG, "název souboru je příliš dlouhý"},
        {EFBIG, "soubor je příliš velký"},
        {ENOSPC, "na disku není místo"},
        {EACCES, "přístup odepřen"},
        {EBUSY, "zařízení nebo prostředek je zaneprázdněn"},
        {EWOULDBLOCK, "prostředek je dočasně nedostupný"},
        {ECONNREFUSED, "spojení odmítnuto"},
        {0, "systémová chyba"},
        {41, "systémová chyba"},
        {-5, "systémová chyba"},
        {100000, "systémová chyba"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(syserror::describe(c.err), c.text) << c.err;
}
