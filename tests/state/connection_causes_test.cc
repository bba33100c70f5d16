/*
 * Checks how free-text reasons are sorted into a fixed set of causes. Three tables, for failed
 * connects, lost connections and failed publications, pair a reason with the value its classifier
 * must return. The classifiers get nothing but the text, so a changed wording can move a failure
 * to another cause. A failing row prints its reason.
 */
#include <gtest/gtest.h>

#include "core/service/state/metrics.h"

namespace uvivi {
namespace {

// The texts the client and its library give, as the metrics label them.
TEST(ConnectionCausesTest, ReasonsOfBothProtocolLevelsFallIntoTheirCause) {
  // "Connection Refused: not authorised." must give kNotAuthorised although it begins like a plain
  // refusal, so the ending decides; with "identifier rejected." it stays kRefused. Both spellings,
  // "authorised" and "authorized", share one cause.
  const struct {
    const char* reason;
    ConnectFailureCause cause;
  } failures[] = {
      {"Connection refused", ConnectFailureCause::kRefused},
      {"Connection Refused: identifier rejected.", ConnectFailureCause::kRefused},
      {"Connection Refused: not authorised.", ConnectFailureCause::kNotAuthorised},
      {"Connection Refused: bad user name or password.", ConnectFailureCause::kNotAuthorised},
      {"Not authorized", ConnectFailureCause::kNotAuthorised},
      {"Bad user name or password", ConnectFailureCause::kNotAuthorised},
      {"connection timed out: no answer from the broker within 30s", ConnectFailureCause::kTimeout},
      {"TLS unknown CA: unable to get local issuer certificate (certificate verify failed)", ConnectFailureCause::kTls},
      {"TLS handshake failure: tlsv13 alert certificate required", ConnectFailureCause::kTls},
      {"lookup broker.invalid: Host not found", ConnectFailureCause::kOther},
  };
  for (const auto& f : failures) EXPECT_EQ(connectFailureCause(f.reason), f.cause) << f.reason;

  // A time-out is recognised with or without the word "ping", and an unrelated text such as "Out
  // of memory." falls to kOther.
  const struct {
    const char* reason;
    LossCause cause;
  } losses[] = {
      {"ping time-out: no byte from the broker for 40s", LossCause::kPingTimeout},
      {"no answer from the broker within the keep-alive", LossCause::kPingTimeout},
      {"The connection was lost.", LossCause::kClosed},
      {"Connection reset by peer", LossCause::kClosed},
      {"Out of memory.", LossCause::kOther},
  };
  for (const auto& l : losses) EXPECT_EQ(lossCause(l.reason), l.cause) << l.reason;

  // The same words may count differently here: "Not authorized" behind the broker's refusal is
  // kRefused, while as a connect failure it is kNotAuthorised.
  const struct {
    const char* reason;
    PublishFailureCause cause;
  } publications[] = {
      {"The client is not currently connected.", PublishFailureCause::kNotConnected},
      {"connection lost: The connection was lost.", PublishFailureCause::kConnectionLost},
      {"the broker refused the publication: Not authorized", PublishFailureCause::kRefused},
      {"client closed", PublishFailureCause::kClientClosed},
      {"Message too large for the broker.", PublishFailureCause::kOther},
  };
  for (const auto& p : publications) EXPECT_EQ(publishFailureCause(p.reason), p.cause) << p.reason;
}

}  // namespace
}  // namespace uvivi
