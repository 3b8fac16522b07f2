// Czech texts for error numbers.
#include "syserror.h"

#include <cerrno>
#include <iterator>

namespace syserror {
namespace {

// Turns an errno value into a fixed Czech phrase. The phrases stand in one constant table, which
// describe() searches from the top and copies the matching text from. The same table is checked
// while compiling: numbersAreUnique() compares its rows and the static_assert stops the build when
// two share a number. Nothing here changes at run time, so describe() may be called from several
// threads at once.
struct Entry {
    // The positive number as errno holds it. A negated one, such as -EIO, matches no row and gets
    // the general phrase. The rows name the macros and <cerrno> supplies their values, so no
    // number is written out by hand.
    int err;
    // Points at a string literal, which lives as long as the program: a row owns nothing, and the
    // table can be constexpr.
    const char *text;
};

// Every number Linux defines, first the file and device errors a save or an
// open meets, then the rest in the kernel's order. Aliases (EWOULDBLOCK,
// EDEADLOCK, ENOTSUP) share their number with a row here.
constexpr Entry kTable[] = {
    {EPERM, "operace není povolena"},
    {ENOENT, "soubor nebo složka neexistuje"},
    {EIO, "chyba vstupu/výstupu"},
    {ENXIO, "zařízení nebo adresa neexistuje"},
    {EACCES, "přístup odepřen"},
    {EBUSY, "zařízení nebo prostředek je zaneprázdněn"},
    {EEXIST, "soubor již existuje"},
    {ENODEV, "takové zařízení neexistuje"},
    {ENOTDIR, "část cesty není složka"},
    {EISDIR, "je to složka"},
    {ENFILE, "v systému je otevřeno příliš mnoho souborů"},
    {EMFILE, "program má otevřeno příliš mnoho souborů"},
    {ENOTTY, "nevhodná operace pro toto zařízení"},
    {EFBIG, "soubor je příliš velký"},
    {ENOSPC, "na disku není místo"},
    {EROFS, "systém souborů je jen pro čtení"},
    {ENAMETOOLONG, "název souboru je příliš dlouhý"},
    {ENOLCK, "nejsou k dispozici žádné zámky"},
    {ELOOP, "příliš mnoho úrovní symbolických odkazů"},
    {EDQUOT, "překročena kvóta disku"},
    {ENOMEDIUM, "v jednotce není médium"},
    {ESTALE, "odkaz na soubor již neplatí"},
    {EAGAIN, "prostředek je dočasně nedostupný"},
    {EINTR, "systémové volání bylo přerušeno"},
    {ENOMEM, "nedostatek paměti"},
    {ETIMEDOUT, "časový limit spojení vypršel"},
    {ECONNREFUSED, "spojení odmítnuto"},
    {ECONNRESET, "spojení zrušila druhá strana"},
    {EHOSTUNREACH, "počítač je nedosažitelný"},
    {ENETUNREACH, "síť je nedosažitelná"},
    {EPIPE, "přerušená roura"},

    {ESRCH, "takový proces neexistuje"},
    {E2BIG, "seznam argumentů je příliš dlouhý"},
    {ENOEXEC, "chybný formát spustitelného souboru"},
    {EBADF, "chybný popisovač souboru"},
    {ECHILD, "žádný podřízený proces"},
    {EFAULT, "chybná adresa"},
    {ENOTBLK, "je třeba blokové zařízení"},
    {EXDEV, "odkaz mezi zařízeními není možný"},
    {EINVAL, "neplatný argument"},
    {ETXTBSY, "spustitelný soubor se právě používá"},
    {ESPIPE, "v tomto souboru se nelze přesouvat"},
    {EMLINK, "příliš mnoho odkazů"},
    {EDOM, "číselný argument mimo definiční obor"},
    {ERANGE, "číselný výsledek mimo rozsah"},
    {EDEADLK, "zabráněno uváznutí při zamykání prostředku"},
    {ENOSYS, "funkce není implementována"},
    {ENOTEMPTY, "složka není prázdná"},
    {ENOMSG, "zpráva požadovaného typu neexistuje"},
    {EIDRM, "identifikátor byl odstraněn"},
    {ECHRNG, "číslo kanálu mimo rozsah"},
    {EL2NSYNC, "úroveň 2 není synchronizována"},
    {EL3HLT, "úroveň 3 zastavena"},
    {EL3RST, "úroveň 3 uvedena do výchozího stavu"},
    {ELNRNG, "číslo linky mimo rozsah"},
    {EUNATCH, "ovladač protokolu není připojen"},
    {ENOCSI, "struktura CSI není k dispozici"},
    {EL2HLT, "úroveň 2 zastavena"},
    {EBADE, "neplatná výměna"},
    {EBADR, "neplatný popisovač požadavku"},
    {EXFULL, "výměna je plná"},
    {ENOANO, "žádná anoda"},
    {EBADRQC, "neplatný kód požadavku"},
    {EBADSLT, "neplatný slot"},
    {EBFONT, "chybný formát souboru písma"},
    {ENOSTR, "zařízení není proud (STREAMS)"},
    {ENODATA, "data nejsou k dispozici"},
    {ETIME, "časovač vypršel"},
    {ENOSR, "došly prostředky proudů (STREAMS)"},
    {ENONET, "počítač není v síti"},
    {ENOPKG, "balíček není nainstalován"},
    {EREMOTE, "objekt je vzdálený"},
    {ENOLINK, "spojení bylo přerušeno"},
    {EADV, "chyba ohlášení"},
    {ESRMNT, "chyba připojení vzdáleného prostředku (srmount)"},
    {ECOMM, "chyba komunikace při odesílání"},
    {EPROTO, "chyba protokolu"},
    {EMULTIHOP, "pokus o spojení přes více uzlů"},
    {EDOTDOT, "chyba specifická pro RFS"},
    {EBADMSG, "chybná zpráva"},
    {EOVERFLOW, "hodnota je pro svůj datový typ příliš velká"},
    {ENOTUNIQ, "název není v síti jedinečný"},
    {EBADFD, "popisovač souboru je ve špatném stavu"},
    {EREMCHG, "vzdálená adresa se změnila"},
    {ELIBACC, "potřebná sdílená knihovna není přístupná"},
    {ELIBBAD, "sdílená knihovna je poškozená"},
    {ELIBSCN, "sekce .lib v souboru a.out je poškozená"},
    {ELIBMAX, "pokus připojit příliš mnoho sdílených knihoven"},
    {ELIBEXEC, "sdílenou knihovnu nelze přímo spustit"},
    {EILSEQ, "neplatný nebo neúplný vícebajtový znak"},
    {ERESTART, "přerušené systémové volání se má zopakovat"},
    {ESTRPIPE, "chyba roury proudů (STREAMS)"},
    {EUSERS, "příliš mnoho uživatelů"},
    {ENOTSOCK, "operace soketu na něčem, co není soket"},
    {EDESTADDRREQ, "je třeba cílová adresa"},
    {EMSGSIZE, "zpráva je příliš dlouhá"},
    {EPROTOTYPE, "protokol nemá pro soket správný typ"},
    {ENOPROTOOPT, "protokol není k dispozici"},
    {EPROTONOSUPPORT, "protokol není podporován"},
    {ESOCKTNOSUPPORT, "typ soketu není podporován"},
    {EOPNOTSUPP, "operace není podporována"},
    {EPFNOSUPPORT, "rodina protokolů není podporována"},
    {EAFNOSUPPORT, "protokol nepodporuje tuto rodinu adres"},
    {EADDRINUSE, "adresa se již používá"},
    {EADDRNOTAVAIL, "požadovanou adresu nelze přidělit"},
    {ENETDOWN, "síť je vypnutá"},
    {ENETRESET, "síť při resetu zrušila spojení"},
    {ECONNABORTED, "spojení bylo ukončeno na této straně"},
    {ENOBUFS, "nedostatek místa ve vyrovnávací paměti"},
    {EISCONN, "koncový bod je již spojen"},
    {ENOTCONN, "koncový bod není spojen"},
    {ESHUTDOWN, "po uzavření koncového bodu nelze odesílat"},
    {ETOOMANYREFS, "příliš mnoho odkazů, nelze spojit"},
    {EHOSTDOWN, "počítač je vypnutý"},
    {EALREADY, "operace již byla zahájena"},
    {EINPROGRESS, "operace právě probíhá"},
    {EUCLEAN, "struktura potřebuje vyčistit"},
    {ENOTNAM, "není to pojmenovaný soubor XENIX"},
    {ENAVAIL, "semafory XENIX nejsou k dispozici"},
    {EISNAM, "je to pojmenovaný soubor"},
    {EREMOTEIO, "chyba vzdáleného vstupu/výstupu"},
    {EMEDIUMTYPE, "chybný typ média"},
    {ECANCELED, "operace byla zrušena"},
    {ENOKEY, "požadovaný klíč není k dispozici"},
    {EKEYEXPIRED, "platnost klíče vypršela"},
    {EKEYREVOKED, "klíč byl odvolán"},
    {EKEYREJECTED, "služba klíč odmítla"},
    {EOWNERDEAD, "vlastník zámku skončil"},
    {ENOTRECOVERABLE, "stav nelze obnovit"},
    {ERFKILL, "operace není možná, rádio je vypnuto (RF-kill)"},
    {EHWPOISON, "stránka paměti má hardwarovou chybu"},
};

// Compares each pair of rows once, with b starting one past a: three rows give 1-2, 1-3 and 2-3.
// The work grows with the square of the table, but the assertion below has it done by the
// compiler. The macros' names do not show a clash, since two of them can stand for one number;
// only their values are compared.
constexpr bool numbersAreUnique() {
    // For the last row b starts at the end and the inner loop does not run, so a + 1 never goes
    // past the end of the table.
    for (auto a = std::begin(kTable); a != std::end(kTable); ++a)
        for (auto b = a + 1; b != std::end(kTable); ++b)
            if (a->err == b->err)
                return false;
    return true;
}
// Without this, a second row for a number would go unnoticed: describe() stops at the first match
// and the later text would never be shown. A row for EWOULDBLOCK beside the one for EAGAIN, the
// same number on Linux, ends the build here.
static_assert(numbersAreUnique(), "an error number has two rows");

} // namespace

// Works on the number it is given and does not read errno. The caller should take errno right
// after the failed call, before anything else, such as building the message, can change it. The
// result is a copy that the caller owns.
std::string describe(int err) {
    // As the numbers are unique, the order of the rows has no effect on the result, only on how
    // many are passed before the match: EPERM is found at the first row, EHWPOISON at the last.
    // Rows can be moved freely.
    for (const Entry &e : kTable)
        if (e.err == err)
            return e.text;
    // Reached by 0 and by negative numbers too, as no row has them. The phrase is never empty, so
    // a message can end with it without a check, but it does not hold the number: a caller that
    // wants an unknown one to be traceable has to add it to the message itself.
    return "systémová chyba";
}

} // namespace syserror
