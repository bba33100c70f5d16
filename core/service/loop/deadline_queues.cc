#include "core/service/loop/deadline_queues.h"

#include <algorithm>

namespace uvivi {

boost::asio::execution_context::id DeadlineQueues::id;

DeadlineQueues::DeadlineQueues(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

DeadlineQueues::~DeadlineQueues() = default;

bool DeadlineQueues::add(boost::asio::steady_timer& timer, Entry*& place, Clock::time_point deadline,
                         const boost::asio::any_io_executor& executor, Clock::time_point now) {
  const auto length = deadline - now;
  if (shutDown_ || length <= Clock::duration::zero()) return false;
  const int64_t lengthMs = std::chrono::round<std::chrono::milliseconds>(length).count();
  Queue* queue = nullptr;
  Queue* idle = nullptr;
  for (auto& q : queues_) {
    if (q->lengthMs == lengthMs) {
      queue = q.get();
      break;
    }
    if (!idle && q->entries.empty() && !q->armed) idle = q.get();
  }
  if (!queue) {
    if (idle) {
      queue = idle;
    } else if (queues_.size() < kQueues) {
      queues_.push_back(std::make_unique<Queue>(executor));
      queue = queues_.back().get();
    } else {
      return false;
    }
    queue->lengthMs = lengthMs;
  }
  if (!queue->entries.empty() && deadline < queue->entries.back().deadline) return false;
  // A deque keeps its elements in place as it grows at the back and shrinks
  // at the front: the waiter may hold on to its entry.
  queue->entries.push_back(Entry{deadline, &timer, &place});
  place = &queue->entries.back();
  // A queue that just became crowded waits longer than it was armed for.
  if (!queue->armed || queue->entries.size() == kCrowd) arm(*queue);
  return true;
}

void DeadlineQueues::arm(Queue& q) {
  q.armed = true;
  // A little late, so that the waits due meanwhile end in the same turn; a
  // queue with many deadlines close behind its front waits longer, so that
  // each turn ends a batch of them rather than one or two.
  const auto front = q.entries.front().deadline;
  auto lateness = std::chrono::microseconds(std::min<int64_t>(q.lengthMs / 5, 200));
  const auto crowded = std::chrono::microseconds(std::min<int64_t>(q.lengthMs * 2, 1000));
  if (q.entries.size() >= kCrowd && q.entries[kCrowd - 1].deadline <= front + crowded) lateness = crowded;
  q.timer.expires_at(front + lateness);
  q.timer.async_wait([this, &q](const boost::system::error_code& ec) {
    if (ec) return;  // armed again, or the loop's end
    expire(q);
  });
}

void DeadlineQueues::expire(Queue& q) {
  q.armed = false;
  const auto now = Clock::now();
  // Entries whose waits ended are dropped on the way.
  while (!q.entries.empty() && (q.entries.front().deadline <= now || !q.entries.front().timer)) {
    if (Entry& e = q.entries.front(); e.timer) {
      *e.place = nullptr;
      e.timer->cancel();
    }
    q.entries.pop_front();
  }
  if (!q.entries.empty()) arm(q);
}

void DeadlineQueues::shutdown() {
  // The coroutines still waiting, and their waiters, go after this as the
  // loop ends: none keeps a hold on an entry. The queues' timers go while
  // the loop's timer service is still there.
  for (auto& q : queues_) {
    for (Entry& e : q->entries) {
      if (e.timer) *e.place = nullptr;
      e.timer = nullptr;
    }
  }
  queues_.clear();
  shutDown_ = true;
}

}  // namespace uvivi
