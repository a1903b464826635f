/*
 * Counts finished messages by verdict under a mutex and, when shown, redraws one line on standard
 * error, at most about ten times a second, until a summary replaces it.
 */
#include "qvmail/progress.h"

#include <cstdio>

namespace qvmail_cmd {
namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

}  // namespace

// `drawn_` starts at `start_`, so no bar appears in the first 100 ms unless the last message
// finishes sooner.
Progress::Progress(size_t total, bool shown)
    : total_(total), shown_(shown), start_(std::chrono::steady_clock::now()), drawn_(start_) {}

void Progress::Finished(const std::string& verdict) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++done_;
  ++by_verdict_[verdict];
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  // The last message is drawn whatever the interval, so the bar ends full.
  if (now - drawn_ >= kRedrawEvery || done_ == total_) {
    drawn_ = now;
    Draw();
  }
}

void Progress::Draw() {
  // Integer division rounds down: 50 of 200 messages fill 50 * 30 / 200 = 7 places. A total of 0
  // gives a full bar instead of dividing by zero.
  const size_t filled = total_ == 0 ? kBarWidth : done_ * kBarWidth / total_;
  std::string bar(filled, '#');
  bar.resize(kBarWidth, '.');
  std::fprintf(stderr, "\r[%s] %zu/%zu messages", bar.c_str(), done_, total_);
  std::fflush(stderr);
}

void Progress::Summarise() {
  if (!shown_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string verdicts;
  size_t failed = 0;
  for (const auto& [verdict, count] : by_verdict_) {
    // Failures are kept out of the verdict list because the summary prints their count separately,
    // even when it is 0.
    if (verdict == "failed") {
      failed = count;
      continue;
    }
    verdicts += ", " + std::to_string(count) + " " + verdict;
  }
  std::fprintf(stderr, "\r\033[Kqvmail: %zu messages%s, %zu failed, %.1f s, %.1f messages a second\n",
               done_, verdicts.c_str(), failed, seconds,
               seconds > 0 ? static_cast<double>(done_) / seconds : 0.0);
}

}  // namespace qvmail_cmd
