// A check box whose box and caption sit at its top, drawn at the height they
// need: boxes of different heights then share one line, and none is cut.
#pragma once

#include <QCheckBox>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

namespace terminal {

class CheckBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    void paintEvent(QPaintEvent *) override {
        QStylePainter painter(this);
        painter.drawControl(QStyle::CE_CheckBox, contentOption());
    }
    // A click counts where the box and caption are drawn.
    bool hitButton(const QPoint &pos) const override {
        const QStyleOptionButton option = contentOption();
        return style()->subElementRect(QStyle::SE_CheckBoxClickRect, &option, this).contains(pos);
    }

private:
    QStyleOptionButton contentOption() const {
        QStyleOptionButton option;
        initStyleOption(&option);
        option.rect.setHeight(std::min(height(), sizeHint().height()));
        return option;
    }
};

} // namespace terminal
