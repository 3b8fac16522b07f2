// Binding the serial library by name: found, missing, incomplete.
#include "rscom_binding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Checks RscomBinding against three kinds of library: the real one at RSCOM_PATH, stubs under
// STUB_DIR that lack some routines, and paths or files that cannot be loaded. A binding is built
// from a fatal-error handler and a list of candidate paths, and problems with the library surface
// at a routine call, not at construction. The handler given here throws Fatal, so a test can catch
// the error and look at its number and text. Tests on the real library open the port "LOOP", where
// what is sent comes back to be read.
struct Fatal : std::runtime_error {
    Fatal(int n, const std::string &d) : std::runtime_error(d), number(n) {}
    int number;
};

FatalHandler throwing() {
    return [](int number, const std::string &description) { throw Fatal(number, description); };
}

// The first call's fatal error, or number 0 when there is none.
Fatal firstCallFails(RscomBinding &binding) {
    try {
        binding.READBYTE();
    } catch (const Fatal &f) {
        return f;
    }
    return Fatal(0, "");
}

} // namespace

TEST(Binding, ARealLibraryIsBoundOnTheFirstCall) {
    RscomBinding serial(throwing(), {"/nonexistent/librscom.so", RSCOM_PATH}, false);
    // With no port open the state is 0; it turns 1 after OPENCOM and goes back to 0 after
    // CLOSECOM.
    EXPECT_EQ(serial.PORTSTATE(), 0);
    EXPECT_EQ(serial.OPENCOM("LOOP"), 1);
    // The first candidate does not exist, so this also shows that the search went on to the
    // second.
    EXPECT_EQ(serial.loadedPath(), RSCOM_PATH);
    EXPECT_EQ(serial.PORTSTATE(), 1);
    EXPECT_EQ(serial.SENDSTRING("hi"), 1);
    EXPECT_EQ(serial.READBYTE(), 'h');
    // The length is passed along, so the leading NUL is sent as data; a C string would end there.
    EXPECT_EQ(serial.SENDBLOCK(reinterpret_cast<const std::uint8_t *>("\0!"), 2), 1);
    // "hi" left one byte after the 'h' was read, and the block added two: 1 + 2 = 3.
    EXPECT_EQ(serial.TXPENDING(), 3u); // on LOOP: what was sent and not read back
    EXPECT_EQ(serial.READBYTE(), 'i');
    // This 0 is the NUL byte itself, not a sign that nothing is waiting.
    EXPECT_EQ(serial.READBYTE(), 0);
    EXPECT_EQ(serial.READBYTE(), '!');
    EXPECT_EQ(serial.TXPENDING(), 0u);
    EXPECT_TRUE(serial.offers("SENDBLOCK"));
    EXPECT_TRUE(serial.offers("TXPENDING"));
    EXPECT_EQ(serial.DTR(1), 1);
    EXPECT_EQ(serial.DSR(), 1);
    EXPECT_EQ(serial.ERRORTEXT(), std::string());
    EXPECT_EQ(serial.CLOSECOM(), 1);
    EXPECT_EQ(serial.PORTSTATE(), 0);
}

TEST(Binding, AMissingLibraryIsOneFatalErrorNamingWhereItLooked) {
    RscomBinding serial(throwing(), {"/nonexistent/a/librscom.so", "/nonexistent/b/librscom.so"}, false);
    const Fatal f = firstCallFails(serial);
    EXPECT_EQ(f.number, LibraryNotLoaded);
    // One message lists both places, in the order given, joined by a comma.
    EXPECT_NE(std::string(f.what()).find("/nonexistent/a/librscom.so, /nonexistent/b/librscom.so"), std::string::npos)
        << f.what();
}

TEST(Binding, AFileThatIsNoLibraryIsAFatalErrorWithTheLoadersReasonInCzech) {
    const fs::path dir = fs::temp_directory_path() / ("binding-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Too short for an ELF header, and a long one that is not ELF: the loader
    // words them differently; both are told in Czech.
    for (const std::string &content : {std::string("not a library"), std::string(4096, 'x')}) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the binding opens it.
        std::ofstream(dir / "librscom.so", std::ios::trunc) << content;
        RscomBinding serial(throwing(), {(dir / "librscom.so").string()}, true);
        const Fatal f = firstCallFails(serial);
        EXPECT_EQ(f.number, LibraryNotLoaded);
        // The expected reason follows the length: the 13 bytes of "not a library" are too short,
        // while the 4096 bytes get as far as the header check.
        EXPECT_EQ(std::string(f.what()), "Knihovnu sériového portu „" + (dir / "librscom.so").string() +
                                             "“ nelze načíst: soubor není sdílená knihovna (" +
                                             (content.size() < 64 ? "je příliš krátký)" : "chybná hlavička ELF)"));
    }
    // The checks above are EXPECT, not ASSERT, so a mismatch still reaches this clean-up.
    fs::remove_all(dir);
}

TEST(Binding, MissingRoutinesAreNamedAtTheFirstCall) {
    const std::string path = std::string(STUB_DIR) + "/norb/librscom.so";
    RscomBinding serial(throwing(), {path}, false);
    try {
        serial.CTS(); // any routine binds all of them
        FAIL() << "no fatal error";
    } catch (const Fatal &f) {
        EXPECT_EQ(f.number, RoutineMissing);
        // CTS was the routine called, yet the message names the two that are absent, both at once.
        EXPECT_EQ(std::string(f.what()), "V knihovně sériového portu „" + path + "“ chybějí funkce „READBYTE“, „RI“");
    }
}

TEST(Binding, TheOptionalRoutinesMayBeMissing) {
    RscomBinding serial(throwing(), {std::string(STUB_DIR) + "/nooptional/librscom.so"}, false);
    EXPECT_EQ(serial.OPENCOM("x"), 1);
    // An empty optional means the library has no such routine; the real library's ERRORTEXT, with
    // no error to tell, gives an empty string instead.
    EXPECT_EQ(serial.ERRORTEXT(), std::nullopt);
    EXPECT_EQ(serial.PORTSTATE(), std::nullopt);
    EXPECT_EQ(serial.SENDBLOCK(reinterpret_cast<const std::uint8_t *>("a"), 1), std::nullopt);
    EXPECT_EQ(serial.TXPENDING(), std::nullopt);
    EXPECT_FALSE(serial.offers("SENDBLOCK"));
    EXPECT_TRUE(serial.offers("SENDSTRING"));
    // Asking about an unknown name just answers false and raises no fatal error.
    EXPECT_FALSE(serial.offers("NOSUCHROUTINE"));
}

TEST(Binding, TheDefaultPlacesAreBesideTheProgramThenInItsPrivateFolder) {
    const auto places = RscomBinding::defaultCandidates();
    // The link leads to the running test program, so the expected places do not depend on the
    // current directory.
    const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    // ASSERT, because the lines below index both entries.
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0], (exeDir / "librscom.so").string());
    // For a program in /x/bin this is /x/lib/varnel/librscom.so.
    EXPECT_EQ(places[1], (exeDir.parent_path() / "lib" / "varnel" / "librscom.so").string());
    // The build tree is laid out as an install: the library is there.
    EXPECT_EQ(fs::canonical(places[1]), fs::canonical(RSCOM_PATH));
}

// READBLOCK gives the bytes READBYTE would, in order, across the library's
// chunks and mixed with READBYTE; a library without it gives nothing, so that
// the window reads byte by byte there.
TEST(Binding, READBLOCKReadsWhatREADBYTEWouldAndIsOptional) {
    RscomBinding serial(throwing(), {RSCOM_PATH}, false);
    ASSERT_EQ(serial.OPENCOM("LOOP"), 1);
    std::string sent(200 * 1024 + 13, '\0');
    // Values stay within 1 to 255, and the i / 251 term keeps them from repeating every 255 bytes:
    // index 0 gives 1, index 255 gives 1 + 1786 % 255 = 2. Bytes lost or out of order therefore
    // show in the comparison.
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = char(1 + (i * 7 + i / 251) % 255); // no NUL: SENDSTRING takes a C string
    ASSERT_EQ(serial.SENDSTRING(sent), 1);
    std::string got;
    std::uint8_t buffer[10007];
    // The bound on rounds ends the loop when the library stops giving bytes; the size check then
    // fails instead of the test hanging.
    for (int round = 0; got.size() < sent.size() && round < 1000; ++round) {
        const auto n = serial.READBLOCK(buffer, sizeof buffer);
        ASSERT_TRUE(n.has_value());
        got.append(reinterpret_cast<const char *>(buffer), *n);
        // A negative answer means nothing was waiting and must not be appended.
        if (const std::int16_t b = serial.READBYTE(); b >= 0)
            got += char(b);
    }
    // Comparing inside EXPECT_TRUE makes a failure print the two sizes rather than some 200 KiB of
    // bytes.
    EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size();
    EXPECT_EQ(serial.READBLOCK(buffer, sizeof buffer), 0u);
    EXPECT_EQ(serial.CLOSECOM(), 1);
    EXPECT_EQ(serial.READBLOCK(buffer, sizeof buffer), 0u) << "no port";

    RscomBinding without(throwing(), {std::string(STUB_DIR) + "/nooptional/librscom.so"}, false);
    EXPECT_EQ(without.READBLOCK(buffer, sizeof buffer), std::nullopt);
}

// READTIMED through the binding: the bytes sent to the loopback plug, with a
// time between before and after the send; GATHER answers 1. A library
// without them gives nothing for either.
TEST(Binding, READTIMEDAndGATHERAreBoundAndOptional) {
    // Microseconds since the epoch on the system clock, the scale on which READTIMED's times are
    // compared below.
    auto wallMicros = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    RscomBinding serial(throwing(), {RSCOM_PATH}, false);
    // GATHER is accepted before any port is open.
    EXPECT_EQ(serial.GATHER(0), 1);
    EXPECT_EQ(serial.GATHER(1), 1);
    ASSERT_EQ(serial.OPENCOM("LOOP"), 1);
    const std::int64_t before = wallMicros();
    ASSERT_EQ(serial.SENDSTRING("stamped"), 1);
    const std::int64_t after = wallMicros();
    std::uint8_t buffer[100];
    std::int64_t when = 0;
    // Takes 3 of the 7 bytes sent, so that the next read finds the remaining 4 of the same send.
    EXPECT_EQ(serial.READTIMED(buffer, 3, when), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 3), "sta");
    EXPECT_TRUE(when >= before && when <= after) << when - before << " µs after the send began";
    const std::int64_t first = when;
    EXPECT_EQ(serial.READTIMED(buffer, sizeof buffer, when), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 4), "mped");
    EXPECT_EQ(when, first) << "the rest of one send has its time";
    EXPECT_EQ(serial.READTIMED(buffer, sizeof buffer, when), 0u);
    EXPECT_EQ(serial.CLOSECOM(), 1);

    RscomBinding without(throwing(), {std::string(STUB_DIR) + "/nooptional/librscom.so"}, false);
    EXPECT_EQ(without.READTIMED(buffer, sizeof buffer, when), std::nullopt);
    EXPECT_EQ(without.GATHER(0), std::nullopt);
}

TEST(Binding, SENDBREAKIsBoundAndOptional) {
    RscomBinding serial(throwing(), {RSCOM_PATH}, false);
    ASSERT_EQ(serial.OPENCOM("LOOP"), 1);
    // 0 is a refusal by a routine that exists; the stub without the routine gives an empty
    // optional below.
    EXPECT_EQ(serial.SENDBREAK(250), 0) << "the plug has no line to send a break on";
    // Should ERRORTEXT be absent, the empty fallback holds no "LOOP" and the check fails in the
    // ordinary way.
    EXPECT_NE(serial.ERRORTEXT().value_or("").find("LOOP"), std::string::npos);
    EXPECT_EQ(serial.CLOSECOM(), 1);
    EXPECT_EQ(serial.SENDBREAK(250), 0) << "no port open";

    RscomBinding without(throwing(), {std::string(STUB_DIR) + "/nooptional/librscom.so"}, false);
    EXPECT_EQ(without.SENDBREAK(250), std::nullopt);
}
