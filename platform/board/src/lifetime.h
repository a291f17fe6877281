// Timed events that a device schedules must not outlive it: a board can be removed while the
// engine goes on. A device owns a Lifetime and wraps the functions of its events in it; an
// event whose device is gone does nothing.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace board::detail {

class Lifetime {
 public:
  Lifetime() : alive_(std::make_shared<bool>(true)) {}
  ~Lifetime() { *alive_ = false; }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  template <typename Fn>
  std::function<void()> guard(Fn&& fn) const {
    return [alive = std::weak_ptr<bool>(alive_), fn = std::forward<Fn>(fn)]() mutable {
      auto a = alive.lock();
      if (a && *a) fn();
    };
  }

 private:
  std::shared_ptr<bool> alive_;
};

}  // namespace board::detail
