#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/message.h"
#include "runtime/state.h"

namespace tovo {

// Ring of text records of the latest 256 handled messages, newest replacing
// oldest. Owned by its StateMachine, which adds on its worker; every method is
// safe from any thread (the mutex is a leaf: nothing is called while it is held).
class MessageLog {
 public:
  MessageLog();

  // Any of the states may be null ("<nullptr>"); `extra` is appended after a
  // blank when not empty.
  void add(const std::shared_ptr<Message>& message, const std::string& extra,
           const State* handled_by, const State* origin, const State* destination);
  void clear();

  // The stored records in ring order (index oldestIndex() is the oldest once full).
  std::vector<std::string> records() const;
  int32_t oldestIndex() const;
  // Records ever added, overwritten ones included.
  int32_t totalCount() const;

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<std::string> records_;
  const int32_t max_size_;
  int32_t oldest_index_;
  int32_t total_count_;
};

}  // namespace tovo
