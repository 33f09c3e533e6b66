#pragma once

#include <QCoroTask>
#include <QDateTime>

#include <functional>

namespace corvelle::app {

// The platform's store review prompt. This build has none, so the prompt is never
// available and nothing is asked.
class StoreReview {
 public:
  virtual ~StoreReview() = default;
  virtual QCoro::Task<bool> isAvailable() = 0;
  virtual QCoro::Task<> requestReview() = 0;
};

// Asks at most once per installation for a store review: after 3 days of use and 5
// successful chats, through a gate that lets about 3 turns in 10 pass. Every operation
// swallows its own failures. UI thread only.
class ReviewManager {
 public:
  static constexpr const char* kFirstLaunchKey = "review_first_launch_date";
  static constexpr const char* kChatsKey = "review_successful_chats_count";
  static constexpr const char* kLastPromptKey = "review_last_prompt_date";
  static constexpr const char* kCompletedKey = "review_user_completed";
  static constexpr const char* kDeclinedKey = "review_user_declined";

  static ReviewManager& instance();

  void initialize();
  void incrementSuccessfulChats();
  bool shouldPromptForReview();
  QCoro::Task<> requestReview();

  // Tests only: the prompt and the clock.
  void setStoreReview(StoreReview* review) { _review = review; }
  void setClock(std::function<QDateTime()> now) { _now = std::move(now); }

 private:
  ReviewManager() = default;
  QDateTime now() const { return _now ? _now() : QDateTime::currentDateTime(); }
  StoreReview* _review = nullptr;
  std::function<QDateTime()> _now;
};

}  // namespace corvelle::app
