#include "runtime/message_log.h"

#include <utility>

#include "runtime/debug_string.h"
#include "runtime/thread_name.h"

namespace tovo {
namespace {

constexpr int32_t kMaxRecords = 256;

const std::string& NameOf(const State* state) {
  static const std::string kNone = "<nullptr>";
  return state == nullptr ? kNone : state->getName();
}

}  // namespace

MessageLog::MessageLog() : max_size_(kMaxRecords), oldest_index_(0), total_count_(0) {}

void MessageLog::add(const std::shared_ptr<Message>& message, const std::string& extra,
                     const State* handled_by, const State* origin, const State* destination) {
  std::string record = "time=" + DebugString(NowMs());
  record += " processed=" + NameOf(handled_by);
  record += " org=" + NameOf(origin);
  record += " dest=" + NameOf(destination);
  record += " message_type=" + std::to_string(message ? message->Type() : 0);
  if (!extra.empty()) record += " " + extra;

  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++total_count_;
  if (static_cast<int32_t>(records_.size()) < max_size_) {
    records_.push_back(std::move(record));
    return;
  }
  records_[oldest_index_] = std::move(record);
  oldest_index_ = (oldest_index_ + 1) % max_size_;
}

void MessageLog::clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  records_.clear();
  // A ring filled again after a clear starts from its first slot.
  oldest_index_ = 0;
}

std::vector<std::string> MessageLog::records() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return records_;
}

int32_t MessageLog::oldestIndex() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return oldest_index_;
}

int32_t MessageLog::totalCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return total_count_;
}

}  // namespace tovo
