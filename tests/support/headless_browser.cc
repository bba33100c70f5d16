/*
 * Runs a Chromium child process and exchanges NUL-ended JSON messages with it over two pipes. The
 * constructor finds the browser, forks, opens a page and attaches to it; the session id from that
 * step then goes with each call meant for the page. Navigation, scripts, waiting and screenshots
 * all go through call(), which writes one request and reads until the reply with the same id
 * arrives. Calls block and share the id counter and the read buffer without a lock, so one object
 * belongs to one thread at a time.
 */
#include "tests/support/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace uvivi::testing {
namespace {

// Limits the wait for one reply, counted from when the request is written. A promise that takes
// longer makes evaluate throw, even inside a waitFor with a longer timeout.
constexpr auto kCallTimeout = std::chrono::seconds(30);

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::optional<std::string> HeadlessBrowser::find() {
  // A non-empty variable decides alone: if its path cannot be executed, the result is empty and
  // PATH is not searched. An empty value counts as unset.
  if (const char* set = std::getenv("UVIVI_CHROMIUM"); set && *set) {
    if (executable(set)) return std::string(set);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The name is the outer loop, so chromium in a late directory wins over google-chrome in an
  // early one.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      // The last entry has no colon, so min turns npos into the length. In "/usr/bin:/bin" the
      // entries are 0 to 8 and 9 to 13; start then becomes 14 and the loop ends.
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      // An empty PATH entry has end equal to start and is skipped; it would otherwise look in the
      // root directory.
      if (end > start && executable(candidate)) return candidate;
      start = end + 1;
    }
  }
  return std::nullopt;
}

HeadlessBrowser::HeadlessBrowser(int width, int height) {
  const auto browser = find();
  if (!browser) throw std::runtime_error("no Chromium: install the chromium package (scripts/setup --test)");
  int in[2], out[2];  // in: test -> browser, out: browser -> test
  // Close-on-exec keeps the test's own ends out of the browser. If the browser held a copy of
  // in[1], closing toBrowser_ would not end its input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {*browser,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--disable-dev-shm-usage",
                                   "--hide-scrollbars",
                                   "--mute-audio",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile_.path(),
                                   "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                   "about:blank"};
  // The browser's sandbox needs a user other than root; as root it cannot start with it.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  // These pointers lead into the strings of args, so args must not change from here on. Building
  // them before the fork leaves the child nothing to allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = profile_.file("browser.log");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Out of the way of 3 and 4 first, then into place (dup2 leaves the
    // copies open across exec; everything else closes).
    const int readEnd = ::fcntl(in[0], F_DUPFD_CLOEXEC, 10);
    // If the pipe already sat on 3, dup2(3, 3) would do nothing and leave close-on-exec set; if
    // out[1] were 3, the first dup2 would overwrite it.
    const int writeEnd = ::fcntl(out[1], F_DUPFD_CLOEXEC, 10);
    ::dup2(readEnd, 3);
    ::dup2(writeEnd, 4);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Without a log file the browser still starts and writes to the test's own output.
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed in this process, a read from fromBrowser_ returns 0 once the
  // browser is gone, instead of waiting for the deadline.
  toBrowser_ = in[1];
  fromBrowser_ = out[0];
  // No session exists yet, so these two calls go to the browser itself. The flatten option lets
  // later messages name their session in a top-level sessionId.
  const auto created = call("Target.createTarget", {{"url", "about:blank"}}, false);
  const auto attached =
      call("Target.attachToTarget", {{"targetId", created.at("targetId")}, {"flatten", true}}, false);
  session_ = attached.at("sessionId").get<std::string>();
  // A scale factor of 1 makes one CSS pixel one image pixel in screenshots.
  call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  call("Page.enable", nlohmann::json::object());
}

// Closes the pipes first, since that is what tells the browser to quit, then allows about a second
// (50 waits of 20 ms) before SIGKILL. profile_ is destroyed after this body, when the browser has
// been reaped.
HeadlessBrowser::~HeadlessBrowser() {
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
  if (pid_ > 0) {
    // The browser ends when its pipe closes; a browser that does not is killed.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Takes one message off pending_ and reads more while no NUL is there. A read may end inside a
// message or hold several; the rest stays for the next call.
nlohmann::json HeadlessBrowser::readMessage(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      auto message = nlohmann::json::parse(pending_.substr(0, end));
      pending_.erase(0, end + 1);
      return message;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This check also keeps a negative time from poll, which would wait without limit.
    if (left.count() <= 0) throw std::runtime_error("the browser did not answer in time");
    pollfd p{fromBrowser_, POLLIN, 0};
    // A time-out and an interrupting signal both return to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fromBrowser_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the browser closed its pipe (see " + profile_.file("browser.log") + ")");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

nlohmann::json HeadlessBrowser::call(const std::string& method, nlohmann::json params, bool onPage) {
  const int id = nextId_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (onPage) message["sessionId"] = session_;
  std::string text = message.dump();
  text.push_back('\0');
  size_t written = 0;
  // A pipe may take just part of a long message, so writing goes on from where it stopped.
  while (written < text.size()) {
    const ssize_t n = ::write(toBrowser_, text.data() + written, text.size() - written);
    if (n <= 0) throw std::runtime_error("cannot write to the browser");
    written += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  while (true) {
    auto reply = readMessage(deadline);
    // Skipped messages are dropped, not stored, so no caller can look for an event afterwards.
    if (!reply.contains("id") || reply["id"] != id) continue;  // an event, or another session's
    if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
    return reply.value("result", nlohmann::json::object());
  }
}

void HeadlessBrowser::navigate(const std::string& url) {
  call("Page.navigate", {{"url", url}});
  // The reply to Page.navigate can come before the document has loaded, hence the polling.
  if (!waitFor("document.readyState === 'complete'", std::chrono::seconds(30))) {
    throw std::runtime_error("the page did not load: " + url);
  }
}

nlohmann::json HeadlessBrowser::evaluate(const std::string& expression) {
  const auto result =
      call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  // A script that throws still gives a successful protocol reply, so the error check in call()
  // does not see it.
  if (result.contains("exceptionDetails")) {
    throw std::runtime_error("the page's script failed: " + result["exceptionDetails"].dump());
  }
  // An undefined result carries no value and becomes JSON null.
  return result.at("result").value("value", nlohmann::json());
}

// Boolean() makes any truthy result count, such as a found element. The expression is tried at
// least once, even with a zero timeout, and an exception in it passes through to the caller.
bool HeadlessBrowser::waitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (evaluate("Boolean(" + expression + ")") == true) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string HeadlessBrowser::screenshotPng() {
  const auto shot = call("Page.captureScreenshot", {{"format", "png"}});
  return fromBase64(shot.at("data").get<std::string>());
}

std::string fromBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) continue;  // padding and line breaks
    // For "TWE=", T and W (19, 22) give 12 bits: the upper 8 are 'M' and 4 stay. E (4) makes 10:
    // 'a' comes out, and the last 2 bits are dropped. Older bits shift off the top harmlessly.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace uvivi::testing
