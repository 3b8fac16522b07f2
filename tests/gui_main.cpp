// The window tests run headless, in one QApplication.
#include <QApplication>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// Qt's raster engine splits large fills over the global thread pool. A pool
// thread that is still running its thread-exit cleanup when the process ends
// leaves its QThreadData (allocated by Qt while starting the thread) unreached,
// and LeakSanitizer reports it now and then. That allocation is Qt's, not
// ours; the suppression names the one function that makes it. Full unwinding
// is needed for the name to appear in the allocation's stack (Qt is built
// without frame pointers).
extern "C" const char *__lsan_default_suppressions() { return "leak:QThreadPoolPrivate::startThread\n"; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=12"; }
#endif

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
