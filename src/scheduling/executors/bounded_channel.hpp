// A bounded multi-producer, multi-consumer channel with sending and receiving
// handles. Copies of a handle count as separate ends: when the last Sender
// is gone, receivers drain what is queued and then see the channel closed;
// when the last Receiver is gone, sends fail. Used between the compute
// coordinator and its workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavik {

template <class T>
class ChannelState {
public:
    explicit ChannelState(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Fails at once when full or when no receiver is left.
    bool try_send(T& value) {
        std::lock_guard lock(mutex_);
        if (receivers_ == 0 || queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(value));
        readable_.notify_one();
        return true;
    }
    // Waits for room; fails when no receiver is left.
    bool send(T value) {
        std::unique_lock lock(mutex_);
        writable_.wait(lock, [&] { return receivers_ == 0 || queue_.size() < capacity_; });
        if (receivers_ == 0) return false;
        queue_.push_back(std::move(value));
        readable_.notify_one();
        return true;
    }
    // Waits for a value; nothing once every sender is gone and the queue is
    // empty.
    std::optional<T> recv() {
        std::unique_lock lock(mutex_);
        readable_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        writable_.notify_one();
        return value;
    }

    void add_sender() { change(senders_, +1); }
    void drop_sender() { change(senders_, -1); }
    void add_receiver() { change(receivers_, +1); }
    void drop_receiver() { change(receivers_, -1); }

private:
    void change(size_t& count, int delta) {
        std::lock_guard lock(mutex_);
        count = delta > 0 ? count + 1 : count - 1;
        if (count == 0) {
            readable_.notify_all();
            writable_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    std::deque<T> queue_;
    size_t capacity_;
    size_t senders_ = 0;
    size_t receivers_ = 0;
};

// One end of a channel; Add and Drop name the end's counters.
template <class T, void (ChannelState<T>::*Add)(), void (ChannelState<T>::*Drop)()>
class ChannelEnd {
public:
    ChannelEnd() = default;
    explicit ChannelEnd(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {
        if (s_) (s_.get()->*Add)();
    }
    ChannelEnd(const ChannelEnd& o) : ChannelEnd(o.s_) {}
    ChannelEnd(ChannelEnd&& o) noexcept : s_(std::move(o.s_)) {}
    ChannelEnd& operator=(ChannelEnd o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~ChannelEnd() { reset(); }

    void reset() {
        if (s_) (s_.get()->*Drop)();
        s_.reset();
    }
    explicit operator bool() const noexcept { return s_ != nullptr; }
    ChannelState<T>* operator->() const noexcept { return s_.get(); }

private:
    std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
using Sender = ChannelEnd<T, &ChannelState<T>::add_sender, &ChannelState<T>::drop_sender>;
template <class T>
using Receiver = ChannelEnd<T, &ChannelState<T>::add_receiver, &ChannelState<T>::drop_receiver>;

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
    auto s = std::make_shared<ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tavik
