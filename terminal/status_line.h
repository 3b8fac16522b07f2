// The status line: "<settings> : <verdict> – <reason>" in a read-only line.
// While it rests (nothing selected, not scrolled) it shows the verdict and the
// start of the reason even when the whole text is too long for it, by
// shortening the settings in the middle and the reason at its end; a failed
// or lost port's verdict is dark red; a port being connected to is neither
// yet ("připojuji …"). What it holds, its tooltip and what is
// copied from it stay the whole text.
#pragma once

#include <QLineEdit>

namespace terminal {

class StatusLine : public QLineEdit {
    Q_OBJECT
public:
    enum class Verdict { Open, Closed, NotOpen, Lost, Connecting };
    // The verdict's word, as the line shows it and checks outside look for it.
    static QString word(Verdict verdict);
    static bool alarming(Verdict verdict);

    explicit StatusLine(QWidget *parent = nullptr);

    // Shows "<settings> : <word>", with " – <reason>" when there is one.
    void showStatus(const QString &settings, Verdict verdict, const QString &reason = {});
    // The settings the line last spoke of.
    const QString &settings() const { return settings_; }
    // What the resting line shows at its present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    struct Runs {
        QString settings, word, rest; // " : " goes between the first two, " – " starts rest
    };
    Runs runsFor(int width) const;
    QRect textArea() const;
    bool resting() const;

    QString settings_, reason_, whole_;
    Verdict verdict_ = Verdict::Closed;
};

} // namespace terminal
