// A headless Chromium for browser tests, driven over the DevTools protocol
// on a pipe (--remote-debugging-pipe: JSON messages ended by a NUL byte on
// descriptors 3 and 4), so no port and no library beyond the browser. The
// browser is found on PATH (chromium, chromium-browser, google-chrome) or in
// $UVIVI_CHROMIUM, runs with a fresh profile and without background
// networking, and is ended by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/test_files.h"

namespace uvivi::testing {

class HeadlessBrowser {
 public:
  // The browser's path, if there is one.
  static std::optional<std::string> find();

  // Starts the browser with one page of `width` x `height` CSS pixels.
  // Throws when it cannot be started or does not answer.
  HeadlessBrowser(int width, int height);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Loads `url` and waits until the document has loaded.
  void navigate(const std::string& url);
  // The value of a script expression in the page (promises awaited);
  // throws when it throws.
  nlohmann::json evaluate(const std::string& expression);
  // Waits until `expression` is true, at most `timeout`.
  bool waitFor(const std::string& expression, std::chrono::milliseconds timeout);
  // The page as a PNG image (its bytes).
  std::string screenshotPng();

 private:
  nlohmann::json call(const std::string& method, nlohmann::json params, bool onPage = true);
  nlohmann::json readMessage(std::chrono::steady_clock::time_point deadline);

  TempDir profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string pending_;  // bytes read after the last whole message
  int nextId_ = 1;
  std::string session_;
};

// Decodes standard base64 (the screenshot's encoding).
std::string fromBase64(const std::string& text);

}  // namespace uvivi::testing
