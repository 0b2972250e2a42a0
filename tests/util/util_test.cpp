// CRC-32, ULIDs, the text helpers and the reader-writer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/crc32.h"
#include "util/rwlock.h"
#include "util/text.h"
#include "util/ulid.h"

namespace vorlakdb::util {
namespace {
namespace util_test {

TEST(Crc32Test, KnownValuesAndChaining) {
  // The checksum of no bytes with the default starting value is zero.
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // The second argument carries the checksum of the bytes before, so "12345" then "6789" gives the
  // checksum of "123456789".
  EXPECT_EQ(crc32(std::string_view("6789"), crc32(std::string_view("12345"))), 0xCBF43926u);
  // An empty piece in the middle of a chain (a null buffer, as an empty
  // vector's data() may be) keeps the running checksum.
  const uint32_t head = crc32(std::string_view("12345"));
  EXPECT_EQ(crc32(nullptr, 0, head), head);
  EXPECT_EQ(crc32(std::string_view("6789"), crc32(nullptr, 0, head)), 0xCBF43926u);
}

TEST(UlidTest, TextIsCrockfordAndRoundTrips) {
  Ulid id{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL};
  std::string text = ulid_to_text(id);
  // 26 characters of 5 bits each give 130 bits, two more than the 128 the id holds.
  ASSERT_EQ(text.size(), kUlidTextLength);
  for (char c : text) EXPECT_NE(std::string("ILOU").find(c), 0u) << text;
  EXPECT_EQ(ulid_from_text(text), id);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // Decoding accepts lower-case digits as well.
  EXPECT_EQ(ulid_from_text(lower), id);
  EXPECT_EQ(ulid_to_text(Ulid{}), std::string(26, '0'));
  // With 128 bits in 130, the first character carries only 3 bits, so its largest digit is 7.
  EXPECT_EQ(ulid_to_text(Ulid{~0ULL, ~0ULL}), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // A leading 8 would need a 129th bit, so decoding rejects it.
  EXPECT_EQ(ulid_from_text("8ZZZZZZZZZZZZZZZZZZZZZZZZZ"), std::nullopt);  // above 128 bits
  // U is not a digit of this alphabet, so the text is rejected.
  EXPECT_EQ(ulid_from_text("0000000000000000000000000U"), std::nullopt);
  EXPECT_EQ(ulid_from_text("short"), std::nullopt);
}

TEST(UlidTest, StrictlyIncreasingAcrossThreads) {
  // 8 threads of 5000 ids each give 40000 ids, which must all be distinct.
  constexpr int kThreads = 8, kPerThread = 5000;
  std::vector<std::vector<Ulid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_ulid());
    });
  for (auto& th : threads) th.join();
  std::set<Ulid> all;
  for (const auto& list : made) {
    // Within one thread each id is greater than the one before; the set size below catches any id
    // made twice across threads.
    for (size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // Text order follows id order.
  Ulid a = new_ulid(), b = new_ulid();
  EXPECT_LT(ulid_to_text(a), ulid_to_text(b));
}

TEST(TextTest, Utf8Validation) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text longer than eight bytes", true},
      {"h\xC3\xA9llo", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"abcdefgh\xFF", false},
  };
  // C0 AF spells '/' in two bytes, ED A0 80 is U+D800, and F4 90 80 80 is U+110000; the 0xFF row
  // puts an invalid byte after eight ASCII bytes.
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextTest, DebugQuote) {
  EXPECT_EQ(debug_quote("abc"), "\"abc\"");
  // Double quotes and backslashes gain a backslash; the single quote is left as it is.
  EXPECT_EQ(debug_quote("a\"b\\c'"), "\"a\\\"b\\\\c'\"");
  EXPECT_EQ(debug_quote(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(debug_quote("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  // A valid multibyte letter is copied unchanged.
  EXPECT_EQ(debug_quote("h\xC3\xA9"), "\"h\xC3\xA9\"");
  EXPECT_EQ(debug_quote("\xC2\xA0"), "\"\\u{a0}\"");  // no-break space is escaped
}

TEST(TextTest, FloatForms) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},     {1.5, "1.5"},       {-0.0, "-0.0"},   {0.0, "0.0"},
      {0.001, "0.001"}, {0.0001, "0.0001"}, {1e-5, "1e-5"},   {1.5e-5, "1.5e-5"},
      {1e16, "1e16"},   {1e15, "1000000000000000.0"},         {0.1, "0.1"},
      {123.456, "123.456"},                 {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "NaN"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"},
  };
  // Whole values keep ".0"; 1e15 is still written out in full while 1e16 switches to an exponent,
  // 0.0001 stays plain while 1e-5 does not, and exponents carry no plus sign or padding.
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text);
  // The float overload prints the shortest text for the float itself, so 0.1f gives "0.1" rather
  // than the digits of its exact double value.
  EXPECT_EQ(format_float(0.1f), "0.1");
  EXPECT_EQ(format_float(0.25f), "0.25");
  EXPECT_EQ(format_float(std::numeric_limits<float>::max()), "3.4028235e38");
}

// ---------------------------------------------------------------------------
// The reader-writer lock. Readers through the guards count themselves in
// per-CPU slots while no writer is about; these tests hold such readers
// against writers.

// Waits up to 30 s for `done`; false on time-out.
template <typename Pred>
bool eventually(Pred done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    // The predicate is polled every millisecond until it holds or 30 s have passed.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(RwLockTest, AWriterWaitsForGuardedReadersAndGoesBeforeNewOnes) {
  RwLocked<int> value(1);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const std::string& who) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(who);
  };

  // This thread holds a read lock before the writer starts, so the writer has to wait for it.
  std::optional<RwLocked<int>::ReadRef> held = value.read();
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    auto w = value.write();
    writer_in = true;
    *w = 2;
    note("writer");
  });
  // Once the writer waits, try_read turns new readers away, though only a
  // reader holds the lock.
  EXPECT_TRUE(eventually([&] { return writer_in.load() || !value.try_read().has_value(); }));
  EXPECT_FALSE(writer_in.load()) << "the writer got past a reader";
  std::thread reader([&] {
    auto r = value.read();
    note("reader saw " + std::to_string(*r));
  });
  // The 20 ms give the new reader time to queue behind the writer; the empty order below shows it
  // did not overtake the writer.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(writer_in.load()) << "the writer got past a reader";
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(order.empty()) << "a reader got past a waiting writer";
  }
  // Dropping the only held read lets the writer run first; the reader then sees the written 2.
  held.reset();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader saw 2"}));
  // With both threads done, the lock admits readers again.
  EXPECT_TRUE(value.try_read().has_value());
}

// Guarded readers, try_read readers, plain lock_shared readers and writers
// at once: no reader ever sees half of a write, and no write is lost.
TEST(RwLockTest, ReadersNeverSeeHalfAWrite) {
  struct Pair {
    uint64_t a = 0;
    uint64_t b = 0;
  };
  // Keeps a write half done for a while, without the compiler merging the
  // two halves.
  auto widen_the_window = [] {
    // Each signal fence stops the compiler from moving the two increments together, so a reader
    // can land between them.
    for (int k = 0; k < 200; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
  };
  RwLock plain_lock;  // plain lock_shared readers and writers on one lock
  Pair plain_pair;
  RwLocked<Pair> locked(Pair{});
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> reads{0};
  constexpr int kWritesPerWriter = 500;
  std::vector<std::thread> threads;
  // Readers 0 and 1 use plain_lock through lock_shared and through ReadGuard; reader 2 uses
  // try_read; readers 3 to 5 use read, both of the latter on locked.
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&, r] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (r == 0) {
          plain_lock.lock_shared();
          // A read counts as torn when the two halves differ, which happens only if it ran while a
          // write was half done.
          if (plain_pair.a != plain_pair.b) ++torn;
          plain_lock.unlock_shared();
        } else if (r == 1) {
          ReadGuard guard(plain_lock);
          if (plain_pair.a != plain_pair.b) ++torn;
        } else if (r == 2) {
          if (auto t = locked.try_read()) {
            if ((*t)->a != (*t)->b) ++torn;
          }
        } else {
          auto g = locked.read();
          if (g->a != g->b) ++torn;
        }
        ++n;
      }
      // The read total shows the readers actually ran against the writers.
      reads += n;
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWritesPerWriter; ++i) {
        {
          auto g = locked.write();
          ++g->a;
          widen_the_window();
          ++g->b;
        }
        {
          WriteGuard g(plain_lock);
          ++plain_pair.a;
          widen_the_window();
          ++plain_pair.b;
        }
        // Yielding every 64 writes, from i = 0, gives readers more chances to run between writes.
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // Readers stop only after every write is done, so they overlap all of the writing.
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  // 2 writers times 500 writes gives 1000 on each half; a lost write would leave a smaller count.
  EXPECT_EQ(locked.read()->a, 2u * kWritesPerWriter);
  EXPECT_EQ(locked.read()->b, 2u * kWritesPerWriter);
  // All threads are joined, so plain_pair can be read without the lock.
  EXPECT_EQ(plain_pair.a, 2u * kWritesPerWriter);
}

TEST(RwLockTest, TryLockFailsWhileAnyReaderHolds) {
  RwLock lock;
  {
    ReadGuard guard(lock);
    // A reader through the guard keeps a writer out.
    EXPECT_FALSE(lock.try_lock());
  }
  lock.lock_shared();
  // So does a plain lock_shared reader.
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  // While the writer holds the lock, both shared try forms fail, the ticket form by returning an
  // empty optional.
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock_shared_ticket().has_value());
  lock.unlock();
  // Readers of both kinds get in again.
  ReadGuard guard(lock);
  // A guarded reader and a plain shared reader can hold the lock together.
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

}  // namespace util_test
}  // namespace
}  // namespace vorlakdb::util
