// Deadlines that come in order, kept in arrival order on one timer per
// pause length.
//
// Every truck of a fleet pauses for the same time after each record, one
// truck after the other, so each new deadline of that length is the latest
// of its length so far. On the loop's timer heap each of them would cost a
// sift through the heap when it expires: with 50,000 trucks, a climb over
// sixteen levels of a heap larger than the cache, 100,000 times a second.
// Kept in a queue of their own, they cost a push and a pop, and only the
// queue's front is on a timer. A deadline that would not come last in the
// queue of its length (after a change of speed, say), or for which no
// queue is free, is not taken: its waiter keeps a timer of its own.
//
// A queue's timer fires a little after its front's deadline: 0.2 µs per
// millisecond of the length, at most 200 µs (100 µs for a 0.5 s pause);
// when the queue is crowded (kCrowd deadlines within the longer lateness
// of its front), 2 µs per millisecond, at most 1 ms (1 ms for a 0.5 s
// pause, a fifth of a per cent). Every wait due by then ends in that one
// turn of the loop, so that a fleet wakes each loop about a thousand times
// a second, whatever its size and however it is spread over loops, instead
// of once per truck and record: each wake-up costs the loop system calls,
// and each turn's publications leave in one segment. No wait ends before
// its deadline.
//
// A service of the io_context, so one per loop. Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace uvivi {

class DeadlineQueues : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  using key_type = DeadlineQueues;
  static boost::asio::execution_context::id id;

  explicit DeadlineQueues(boost::asio::execution_context& context);
  ~DeadlineQueues() override;

  // The place of one deadline in its queue. It stays put until the queue
  // takes it off at the deadline; a wait that ends before that clears
  // `timer`.
  struct Entry {
    Clock::time_point deadline;
    boost::asio::steady_timer* timer = nullptr;  // the wait's, cancelled at the deadline
    Entry** place = nullptr;                     // where the wait keeps its entry: cleared then
  };

  // Queues the wait of `timer`, which is in no queue, to be ended at
  // `deadline` (its place cleared, its timer cancelled) when the deadline is
  // at least the latest queued of its length, and stores its entry in
  // `place`; false when it is not taken. `executor` is the loop's, for a
  // queue's timer. The pause length is measured from `now`.
  bool add(boost::asio::steady_timer& timer, Entry*& place, Clock::time_point deadline,
           const boost::asio::any_io_executor& executor, Clock::time_point now = Clock::now());

  // Deadlines of this many pause lengths at once, at most.
  static constexpr size_t kQueues = 8;
  // A queue whose front has this many deadlines within its crowded lateness
  // (including its own) is crowded.
  static constexpr size_t kCrowd = 4;

 private:
  struct Queue {
    explicit Queue(const boost::asio::any_io_executor& executor) : timer(executor) {}
    int64_t lengthMs = -1;  // the pause length, rounded to whole milliseconds
    std::deque<Entry> entries;
    boost::asio::steady_timer timer;
    bool armed = false;
  };

  void shutdown() override;
  void arm(Queue& q);
  void expire(Queue& q);

  std::vector<std::unique_ptr<Queue>> queues_;
  bool shutDown_ = false;  // the loop is ending: no more deadlines are taken
};

}  // namespace uvivi
