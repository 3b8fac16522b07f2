// Runs the event loop until a condition holds, without spinning.
#pragma once

#include <QElapsedTimer>
#include <QTest>

template <class Done> bool waitFor(Done done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QTest::qWait(5);
    return done();
}

