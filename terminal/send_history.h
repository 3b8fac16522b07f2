// The texts sent in this run, newest last, for the send pane's Ctrl+Up and
// Ctrl+Down: the last kKept of them, none twice in a row, never written
// anywhere. Walking starts past the newest, at what is being typed, and comes
// back to it.
#pragma once

#include <QString>

#include <deque>
#include <optional>

namespace terminal {

class SendHistory {
public:
    static constexpr std::size_t kKept = 100;

    // A text was sent: kept unless it is the newest already; walking starts
    // afresh.
    void sent(const QString &text) {
        if (texts_.empty() || texts_.back() != text)
            texts_.push_back(text);
        if (texts_.size() > kKept)
            texts_.pop_front();
        at_ = texts_.size();
        draft_.clear();
    }
    // The text before the one shown, given what the pane holds now (kept as
    // the draft when the walk starts); nothing at the oldest.
    std::optional<QString> previous(const QString &shown) {
        if (at_ == 0)
            return std::nullopt;
        if (at_ == texts_.size())
            draft_ = shown;
        return texts_[--at_];
    }
    // The text after the one shown, and past the newest the draft; nothing
    // when the draft is shown already.
    std::optional<QString> next() {
        if (at_ >= texts_.size())
            return std::nullopt;
        return ++at_ == texts_.size() ? draft_ : texts_[at_];
    }
    bool hasPrevious() const { return at_ > 0; }
    bool hasNext() const { return at_ < texts_.size(); }
    std::size_t size() const { return texts_.size(); }

private:
    std::deque<QString> texts_;
    std::size_t at_ = 0; // texts_.size(): the draft
    QString draft_;
};

} // namespace terminal
