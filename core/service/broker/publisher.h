// The publish convention of the service: every message is published without
// retain, with the exact JSON bytes as payload, at the QoS the settings give
// its kind (0 by default). A publication completes once: with no error when
// the client library has written it (QoS 0) or the broker has acknowledged
// it (QoS 1 and 2), or with an error when the library refused it or the
// connection dropped first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/service/loop/event_loop.h"
#include "core/service/common/result.h"
#include "core/service/state/topics.h"

namespace uvivi {

using PublishCompletion = std::function<void(const Status&)>;

class Publisher {
 public:
  virtual ~Publisher() = default;

  // Starts a publication and returns at once. `done` runs exactly once, on
  // the event loop, possibly within publish() itself (a publication written
  // at once); it must be short and must not block. The publisher stays alive
  // until it has run. Callable from any thread.
  virtual void publish(TopicKind kind, std::string_view topic, std::string_view payload, PublishCompletion done) = 0;

  // Publishes and waits for the outcome, at most `timeout` (then an error).
  // Not on the event loop (tests and tools).
  Status publishAndWait(TopicKind kind, std::string_view topic, std::string_view payload,
                        std::chrono::nanoseconds timeout);
};

// Publishes and resumes the calling coroutine with the outcome once the
// publisher reports it; without suspending when publish() reported it
// itself. Loop only.
Task<Status> publishAsync(Publisher& publisher, TopicKind kind, std::string_view topic, std::string_view payload);

using PublisherPtr = std::shared_ptr<Publisher>;

struct Metrics;

// A publisher with no connection: every publication fails at once with
// `reason`, counted in `metrics` (when given, which must outlive it) as a
// publication that failed, not connected, as a client counts its own.
class FailingPublisher : public Publisher {
 public:
  explicit FailingPublisher(std::string reason, Metrics* metrics = nullptr)
      : reason_(std::move(reason)), metrics_(metrics) {}
  void publish(TopicKind kind, std::string_view, std::string_view, PublishCompletion done) override;

 private:
  const std::string reason_;
  Metrics* const metrics_;
};

}  // namespace uvivi
