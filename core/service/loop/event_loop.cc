#include "core/service/loop/event_loop.h"

#include "core/service/loop/thread_timing.h"

#include <exception>

namespace uvivi {

void runReportingExceptions(asio::io_context& context, const std::function<void(std::string_view)>& onException) {
  while (true) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      onException(e.what());
    } catch (...) {
      onException("unknown exception");
    }
  }
}

EventLoop::EventLoop(std::function<void(std::string_view)> onException, bool helper)
    : onException_(std::move(onException)), context_(std::make_unique<asio::io_context>(1)) {
  if (helper) helper_.emplace(1);
  work_.emplace(context_->get_executor());
  thread_ = std::thread([this] {
    // At high multipliers a truck's pause is a few milliseconds, and a reply
    // should not wait: the loop's timers should neither fire late nor wait
    // behind busy threads.
    sleepWithoutSlack();
    preferShortSlices();
    if (onException_) {
      runReportingExceptions(*context_, onException_);
    } else {
      context_->run();
    }
  });
}

void EventLoop::shutdown() {
  if (!context_) return;
  if (helper_) helper_->join();
  work_.reset();
  context_->stop();
  if (thread_.joinable()) thread_.join();
  context_.reset();
}

}  // namespace uvivi
