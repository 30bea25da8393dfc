/*
 * Hands texts to several readers through one bounded ring. send numbers each text in sequence and
 * calls the wakes; each subscription keeps the number it reads next, and next() copies that text
 * out. One mutex guards ring, numbers and subscriber list.
 */
#include "remote/event_broadcast.h"

#include <algorithm>

namespace ruze::remote {

std::shared_ptr<EventBroadcast> EventBroadcast::create(std::size_t slots) {
    return std::shared_ptr<EventBroadcast>(new EventBroadcast(slots == 0 ? 1 : slots));
}

bool EventBroadcast::send(std::string text) {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(mutex_);
        if (subs_.empty()) return false;
        ring_.push_back(std::move(text));
        ++next_seq_;
        if (ring_.size() > slots_) {
            ring_.pop_front();
            ++first_seq_;
        }
        wakes.reserve(subs_.size());
        for (Subscription* s : subs_)
            if (s->wake_) wakes.push_back(s->wake_);
    }
    // The lock is released by now: a wake that calls next() would deadlock under it.
    for (auto& w : wakes) w();
    return true;
}

std::shared_ptr<EventBroadcast::Subscription> EventBroadcast::subscribe(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    auto sub = std::make_shared<Subscription>(shared_from_this(), std::move(wake), next_seq_);
    subs_.push_back(sub.get());
    return sub;
}

std::size_t EventBroadcast::subscribers() const {
    std::lock_guard lock(mutex_);
    return subs_.size();
}

EventBroadcast::Subscription::~Subscription() {
    std::lock_guard lock(channel_->mutex_);
    std::erase(channel_->subs_, this);
}

EventBroadcast::Next EventBroadcast::Subscription::next(std::string& out) {
    std::lock_guard lock(channel_->mutex_);
    // With 64 slots, 65 unread sends move first_seq_ from 0 to 1, so a reader at 0 has lagged.
    if (pos_ < channel_->first_seq_) return Next::Lagged;
    if (pos_ == channel_->next_seq_) return Next::Empty;
    out = channel_->ring_[pos_ - channel_->first_seq_];
    ++pos_;
    return Next::Text;
}

}  // namespace ruze::remote
