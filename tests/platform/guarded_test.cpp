#include "platform/guarded.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

using platform::Guarded;

// Writers that replace the value whole and writers that change it in place
// never lose an update, and a reader never sees a half-written value.
TEST(Guarded, ConcurrentReadersAndWritersSeeWholeValues) {
  Guarded<std::pair<int, int>> pair;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        pair.with([](std::pair<int, int>& p) {
          ++p.first;
          ++p.second;
        });
      }
    });
  }
  bool torn = false;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto seen = pair.get();
      if (seen.first != seen.second) torn = true;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(pair.get(), std::make_pair(2 * kRounds, 2 * kRounds));

  pair.set({7, 7});
  EXPECT_EQ(pair.get(), std::make_pair(7, 7));
  EXPECT_EQ(pair.with([](const std::pair<int, int>& p) { return p.first + p.second; }), 14);
}

// The value set() replaces is destroyed once the lock is free: a record whose
// destructor reads the slot (or just takes long) must not stall its readers.
TEST(Guarded, SetDestroysTheOldValueOutsideTheLock) {
  struct ReadsOnDestruction {
    Guarded<std::shared_ptr<ReadsOnDestruction>>* slot = nullptr;
    bool* readBack = nullptr;
    ~ReadsOnDestruction() {
      if (slot != nullptr) *readBack = slot->get() != nullptr;
    }
  };
  Guarded<std::shared_ptr<ReadsOnDestruction>> slot;
  bool readBack = false;
  auto first = std::make_shared<ReadsOnDestruction>();
  first->slot = &slot;
  first->readBack = &readBack;
  slot.set(std::move(first));
  // Would deadlock (or fail the mutex) if the old value died under the lock.
  slot.set(std::make_shared<ReadsOnDestruction>());
  EXPECT_TRUE(readBack);
}
