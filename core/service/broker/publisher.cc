#include "core/service/broker/publisher.h"

#include <memory>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/service/common/mutex.h"
#include "core/service/state/metrics.h"

namespace uvivi {

Status Publisher::publishAndWait(TopicKind kind, std::string_view topic, std::string_view payload,
                                 std::chrono::nanoseconds timeout) {
  struct Waiter {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    Status outcome GUARDED_BY(mu);
  };
  auto waiter = std::make_shared<Waiter>();
  publish(kind, topic, payload, [waiter](const Status& s) {
    MutexLock lock(waiter->mu);
    waiter->done = true;
    waiter->outcome = s;
    waiter->cv.notifyOne();
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(waiter->mu);
  while (!waiter->done) {
    if (!waiter->cv.waitUntil(waiter->mu, deadline) && !waiter->done) {
      return Error(fmt::format("publication not completed within {} ms",
                               std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    }
  }
  return waiter->outcome;
}

Task<Status> publishAsync(Publisher& publisher, TopicKind kind, std::string_view topic, std::string_view payload) {
  // Most publications complete within publish() itself (a QoS 0 message the
  // client wrote at once): the coroutine then goes on without a trip through
  // the loop's queue, which would put every truck that woke with it ahead of
  // it. A later completion is posted to the coroutine.
  struct Pending {
    std::optional<Status> outcome;
    std::function<void(const Status&)> resume;
  };
  auto pending = std::make_shared<Pending>();
  publisher.publish(kind, topic, payload, [pending](const Status& outcome) {
    if (pending->resume) {
      auto resume = std::move(pending->resume);
      resume(outcome);
    } else {
      pending->outcome = outcome;
    }
  });
  if (pending->outcome) co_return std::move(*pending->outcome);
  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // a temporary twice when it owns something (here the shared state).
  auto initiation = [pending](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    pending->resume = [shared, executor](const Status& outcome) {
      asio::post(executor, [shared, outcome]() mutable { std::move(*shared)(outcome); });
    };
  };
  auto resumed =
      asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(std::move(initiation), asio::use_awaitable);
  Status outcome = co_await std::move(resumed);
  co_return outcome;
}

void FailingPublisher::publish(TopicKind kind, std::string_view, std::string_view, PublishCompletion done) {
  if (metrics_) {
    metrics_->topics[static_cast<size_t>(kind)].failed.fetch_add(1, std::memory_order_relaxed);
    metrics_->publishFailures[static_cast<size_t>(PublishFailureCause::kNotConnected)].fetch_add(
        1, std::memory_order_relaxed);
  }
  done(Error(reason_));
}

}  // namespace uvivi
