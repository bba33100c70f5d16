// Benchmark flood publisher: one connection publishing ~520-byte payloads at
// QoS 0 as fast as the broker takes them, with many messages in flight and
// no logging, for a number of seconds.
//
//   flood_publisher HOST TOPIC SECONDS [USER PASS]
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {
std::atomic<long> inFlight{0};
void onPublish(struct mosquitto*, void*, int) { --inFlight; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HOST TOPIC SECONDS [USER PASS]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[3]);
  mosquitto_lib_init();
  struct mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
  if (argc >= 6) mosquitto_username_pw_set(mosq, argv[4], argv[5]);
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_publish_callback_set(mosq, onPublish);
  if (mosquitto_connect(mosq, argv[1], 1883, 30) != MOSQ_ERR_SUCCESS) return 1;
  mosquitto_loop_start(mosq);
  std::string payload =
      R"([0,0,"C1",15003.7,"2026-12-21 10:32:55","run","正常",0,43,3.65,44.118923,89.219714,22,3.29,0,"MO20261221001",)"
      R"("13600001111",82,23.4,1,13.4,351.2,"Truck-2",0,"electric","LHGCM82633A000003","PAC000000003"])";
  while (payload.size() < 520) payload.insert(payload.size() - 1, ",0");
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (inFlight.load() > 2000) {
      std::this_thread::yield();
      continue;
    }
    ++inFlight;
    if (mosquitto_publish(mosq, nullptr, argv[2], static_cast<int>(payload.size()), payload.data(), 0, false) !=
        MOSQ_ERR_SUCCESS) {
      --inFlight;
    } else {
      ++sent;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("%ld\n", sent);
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  return 0;
}
