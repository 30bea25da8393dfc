/*
 * Gives the link tests names that do not collide, senders that are known to exist, and a polling
 * wait with a time limit.
 */
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "qzm/qzm_sender.h"

namespace qzmtest_util {

// The process id separates test programs running at once, the counter calls within one: "ring"
// might give "ring-4242-0".
inline std::string unique_name(const char* what) {
  static std::atomic<int> n{0};
  return std::string(what) + "-" + std::to_string(getpid()) + "-" + std::to_string(n.fetch_add(1));
}

inline ruze::qzm::QzmSender make_sender(ruze::qzm::QzmSenderConfig cfg) {
  auto r = ruze::qzm::QzmSender::create(std::move(cfg));
  if (auto* e = std::get_if<ruze::qzm::QzmError>(&r)) {
    ADD_FAILURE() << e->message;
    std::abort();
  }
  return std::get<ruze::qzm::QzmSender>(r);
}

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so a condition met during the final sleep still counts.
  return pred();
}

}  // namespace qzmtest_util
