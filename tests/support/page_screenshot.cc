// Takes a page in the headless browser of the browser tests, after it has
// run for a while in real time (a page that polls needs a few polls):
//   page_screenshot URL WIDTH HEIGHT SECONDS OUT.png
// Used by scripts/screenshots.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "tests/support/headless_browser.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: page_screenshot URL WIDTH HEIGHT SECONDS OUT.png\n";
    return 2;
  }
  try {
    uvivi::testing::HeadlessBrowser browser(std::atoi(argv[2]), std::atoi(argv[3]));
    browser.navigate(argv[1]);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[4])));
    std::ofstream(argv[5], std::ios::binary) << browser.screenshotPng();
  } catch (const std::exception& e) {
    std::cerr << "page_screenshot: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
