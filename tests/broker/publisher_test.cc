// Resuming a coroutine with a publication's outcome, whether the publisher
// reports it within publish() or later from the loop.
#include "core/service/broker/publisher.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "core/service/loop/event_loop.h"
#include "core/service/state/metrics.h"

namespace uvivi {
namespace {

// Reports `outcome` at once or, with `later`, from a handler of the loop.
class ScriptedPublisher : public Publisher {
 public:
  ScriptedPublisher(Executor executor, bool later, Status outcome)
      : executor_(std::move(executor)), later_(later), outcome_(std::move(outcome)) {}
  void publish(TopicKind, std::string_view, std::string_view payload, PublishCompletion done) override {
    // The view is copied into a string, so the payload can still be compared after the caller's
    // buffer is gone.
    payloads.emplace_back(payload);
    // Here done runs before publish() returns, so the awaiting side must accept a completion that
    // arrives while it is still inside the call.
    if (!later_) return done(outcome_);
    // The handler runs after this call has returned, so it owns done and its own copy of the
    // outcome.
    asio::post(executor_, [done = std::move(done), outcome = outcome_] { done(outcome); });
  }
  std::vector<std::string> payloads;

 private:
  Executor executor_;
  bool later_;
  Status outcome_;
};

// Awaits each publication before starting the next, so "b" is not handed over until the outcome of
// "a" is known.
Task<std::vector<std::string>> publishThree(Publisher& publisher) {
  std::vector<std::string> outcomes;
  for (const char* payload : {"a", "b", "c"}) {
    const Status s = co_await publishAsync(publisher, TopicKind::kData, "t", payload);
    outcomes.push_back(s.ok() ? "ok" : s->message());
  }
  co_return outcomes;
}

TEST(PublishAsyncTest, ResumesWithTheOutcomeReportedAtOnceOrLater) {
  EventLoop loop;
  const struct {
    bool later;
    Status outcome;
    std::string expected;
  } cases[] = {
      {false, Status{}, "ok"},
      {false, Error("refused"), "refused"},
      {true, Status{}, "ok"},
      {true, Error("connection lost: gone"), "connection lost: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected + (c.later ? ", later" : ", at once"));
    ScriptedPublisher publisher(loop.executor(), c.later, c.outcome);
    // One loop serves all four cases, so run() has to work again after an earlier coroutine has
    // finished.
    const auto outcomes = loop.run(publishThree(publisher));
    // A failure comes back as a value and does not end the coroutine: "refused" is expected three
    // times, not once.
    EXPECT_EQ(outcomes, std::vector<std::string>(3, c.expected));
    EXPECT_EQ(publisher.payloads, (std::vector<std::string>{"a", "b", "c"}));
  }
}

// A truck whose own connection could not be made fails every publication,
// and the service's counters see each one as a client's failure.
TEST(FailingPublisherTest, EveryPublicationFailsAndIsCountedByTopicAndReason) {
  EventLoop loop;
  Metrics metrics;
  FailingPublisher publisher("无法连接MQTT: broker:1883: lookup broker: Host not found", &metrics);
  const auto outcomes = loop.run(publishThree(publisher));
  EXPECT_EQ(outcomes, std::vector<std::string>(3, "无法连接MQTT: broker:1883: lookup broker: Host not found"));
  loop.run(publishAsync(publisher, TopicKind::kAlarm, "t", "x"));
  EXPECT_EQ(metrics.topics[static_cast<size_t>(TopicKind::kData)].failed.load(), 3u);
  EXPECT_EQ(metrics.topics[static_cast<size_t>(TopicKind::kAlarm)].failed.load(), 1u);
  EXPECT_EQ(metrics.topics[static_cast<size_t>(TopicKind::kEvent)].failed.load(), 0u);
  EXPECT_EQ(metrics.publishFailures[static_cast<size_t>(PublishFailureCause::kNotConnected)].load(), 4u);
}

}  // namespace
}  // namespace uvivi
