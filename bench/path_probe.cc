// Benchmark probe of the way to the subscriber: publishes a small message at
// QoS 0 at a steady rate, each carrying the moment it was sent, so that the
// counting subscriber can tell how long the broker and its own reading held
// each one while the service's records go the same way.
//
//   path_probe HOST TOPIC PER_SECOND SECONDS
//
// The payload is "probe <steady clock in ns>"; the subscriber on the same host
// reads the same clock. The probe sends with Nagle off, so its own socket adds
// nothing.
#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST TOPIC PER_SECOND SECONDS\n", argv[0]);
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / std::atof(argv[3])));
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::atof(argv[4])));
  mosquitto_lib_init();
  struct mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect(mosq, argv[1], 1883, 30) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  long sent = 0;
  for (auto next = Clock::now(); next < end; next += period) {
    std::this_thread::sleep_until(next);
    const auto now = Clock::now();
    const std::string payload =
        "probe " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    if (mosquitto_publish(mosq, nullptr, argv[2], static_cast<int>(payload.size()), payload.data(), 0, false) ==
        MOSQ_ERR_SUCCESS) {
      ++sent;
    }
    // Sends it now and answers the broker's pings.
    mosquitto_loop(mosq, 0, 1);
  }
  std::printf("%ld\n", sent);
  mosquitto_disconnect(mosq);
  mosquitto_destroy(mosq);
  return 0;
}
