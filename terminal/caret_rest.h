// Stops the text caret blinking after a while without input, as desktops do,
// so that a window left open on the bench does not wake up just to blink.
#pragma once

#include <QObject>
#include <QTimer>

namespace terminal {

class CaretRest : public QObject {
public:
    static constexpr int kRestAfterMs = 10000;
    explicit CaretRest(QObject *parent, int restAfterMs = kRestAfterMs);
    ~CaretRest() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void wake();
    QTimer rest_;
    int flashTime_;
};

} // namespace terminal
