// The wake-up of one suspended coroutine on the event loop: a timer that
// never fires by itself unless the wait has a deadline, and that wake()
// cancels. Everything that makes a coroutine wait (stop signals, truck
// slots, the start signal, task counters, the run lock) keeps its waiters as
// Waiter pointers.
//
// Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/service/loop/deadline_queues.h"
#include "core/service/loop/event_loop.h"

namespace uvivi {

class Waiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Waiter(const asio::any_io_executor& executor) : timer_(executor) {}
  ~Waiter() { leaveQueue(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Suspends until wake() or until `deadline`; true when woken. A wake that
  // came before the wait ends it at once.
  Task<bool> waitUntil(Clock::time_point deadline);
  // The same for a waiter not yet woken (just reset), as the wait itself
  // rather than a coroutine around it: the pause of every record takes one
  // coroutine fewer.
  Task<std::tuple<boost::system::error_code>> unwokenWaitUntil(Clock::time_point deadline);
  Task<bool> waitFor(std::chrono::nanoseconds d);
  Task<void> wait();

  // Why a waiter was woken; the first wake counts.
  enum class Reason { kNone, kSignalled, kStopped };

  void wake(Reason reason = Reason::kSignalled) {
    if (reason_ == Reason::kNone) reason_ = reason;
    woken_ = true;
    leaveQueue();
    timer_.cancel();
  }
  bool woken() const { return woken_; }
  Reason reason() const { return reason_; }
  // Makes the waiter reusable for the next wait.
  void reset() {
    woken_ = false;
    reason_ = Reason::kNone;
  }

 private:
  void leaveQueue() {
    if (queued_) queued_->timer = nullptr;
    queued_ = nullptr;
  }

  // Without a deadline in the loop's queues, the timer holds the deadline;
  // with one, it waits without end, and the queue or a wake cancels it.
  asio::steady_timer timer_;
  DeadlineQueues* queues_ = nullptr;       // the loop's, found at the first wait with a deadline
  DeadlineQueues::Entry* queued_ = nullptr;  // this wait's place in them; they clear it at the deadline
  bool woken_ = false;
  Reason reason_ = Reason::kNone;
};

// A set of waiters that are all woken together (a broadcast). A waiter may
// be in several sets at once (a wait that watches several stop signals):
// each membership is a node of its set's list, so joining and leaving cost
// no allocation.
class WaiterSet {
 public:
  WaiterSet() = default;
  WaiterSet(const WaiterSet&) = delete;
  WaiterSet& operator=(const WaiterSet&) = delete;

  void wakeAll(Waiter::Reason reason = Waiter::Reason::kStopped);
  size_t size() const { return size_; }

  // Keeps a waiter in the set for the life of the object.
  class Member {
   public:
    Member(WaiterSet& set, Waiter& w) : set_(set), w_(w) { set_.link(this); }
    ~Member() { set_.unlink(this); }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    friend class WaiterSet;
    WaiterSet& set_;
    Waiter& w_;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
  };

 private:
  void link(Member* m) {
    m->next_ = head_;
    if (head_) head_->prev_ = m;
    head_ = m;
    ++size_;
  }
  void unlink(Member* m) {
    if (m->prev_) {
      m->prev_->next_ = m->next_;
    } else {
      head_ = m->next_;
    }
    if (m->next_) m->next_->prev_ = m->prev_;
    --size_;
  }

  Member* head_ = nullptr;
  size_t size_ = 0;
};

// Waiters in arrival order, woken one at a time.
class WaiterQueue {
 public:
  void push(Waiter* w) { queue_.push_back(w); }
  void remove(Waiter* w);
  // The first waiter not woken by something else, taken off the queue; null
  // when there is none.
  Waiter* pop();
  bool empty() const { return queue_.empty(); }

  // Keeps a waiter queued until it is popped or the object ends.
  class Member {
   public:
    Member(WaiterQueue& queue, Waiter& w) : queue_(queue), w_(w) { queue_.push(&w_); }
    ~Member() { queue_.remove(&w_); }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    WaiterQueue& queue_;
    Waiter& w_;
  };

 private:
  std::deque<Waiter*> queue_;
};

}  // namespace uvivi
