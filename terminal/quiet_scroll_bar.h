// The receive pane's scroll bars, which repaint only when what they draw
// changes.
#pragma once

#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>

namespace terminal {

// A scroll bar that repaints for a change of range, value or step only when
// what it draws changes: the handle's place and size, and whether it is at an
// end. Lines arriving at the bottom grow the range with every append, and most
// appends move the handle by less than a pixel. While held (an append sets
// range and value one after the other), it looks only when released, so that
// the step between the two does not count.
class QuietScrollBar : public QScrollBar {
public:
    QuietScrollBar(Qt::Orientation orientation, QWidget *parent) : QScrollBar(orientation, parent) {
        setAutoFillBackground(true); // opaque, so that its parent is not repainted under it
    }
    void hold() { held_ = true; }
    void release() {
        held_ = false;
        if (const Look now = look(); now != drawn_) {
            drawn_ = now;
            update();
        }
    }

protected:
    void sliderChange(SliderChange change) override {
        if (change != SliderOrientationChange) { // Qt reports a set step even when it is the same
            if (held_)
                return;
            const Look now = look();
            if (now == drawn_)
                return;
            drawn_ = now;
        }
        QScrollBar::sliderChange(change);
    }
    void resizeEvent(QResizeEvent *event) override {
        drawn_ = {};
        QScrollBar::resizeEvent(event);
    }

private:
    struct Look {
        QRect handle;
        bool atMinimum = false, atMaximum = false;
        bool operator==(const Look &) const = default;
    };
    Look look() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
                value() == minimum(), value() == maximum()};
    }
    Look drawn_;
    bool held_ = false;
};

} // namespace terminal
