// The window tests run headless, in one QApplication.
#include <QApplication>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// Qt's raster engine splits large fills over the global thread pool. A pool
// thread that is still running its thread-exit cleanup when the process ends
// leaves its QThreadData (allocated by Qt while starting the thread) unreached,
// and LeakSanitizer reports it now and then. That allocation is Qt's, not
// ours; the suppression names the one function that makes it.
//
// libgensio 2.6 allocates a small record for each RFC 2217 setting asked and
// frees it only when the answer or its own timeout comes: a connection that
// drops while one is asked leaves it behind, inside gensio (the window tests
// of ports on other machines have servers that hang up).
extern "C" const char *__lsan_default_suppressions() {
    return "leak:QThreadPoolPrivate::startThread\n"
           "leak:sergensio_baud\nleak:sergensio_datasize\nleak:sergensio_parity\nleak:sergensio_stopbits\n"
           "leak:sergensio_flowcontrol\nleak:sergensio_dtr\nleak:sergensio_rts\n";
}
// Full unwinding is needed for the names to appear in the allocations' stacks
// (Qt is built without frame pointers).
//
// LeakSanitizer (GCC 12's) takes the dynamic TLS blocks that __tls_get_addr
// hands out as roots; with Debian 12's glibc one such record is now and then
// stale at exit (its range garbage), and the leak check's tracer crashes
// reading it ("Tracer caught signal 11"), the test having passed. Not
// intercepting __tls_get_addr leaves those blocks out; no leak is reported
// without them.
extern "C" const char *__asan_default_options() {
    return "fast_unwind_on_malloc=0:malloc_context_size=12:intercept_tls_get_addr=0";
}
#endif

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
