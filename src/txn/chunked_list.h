// A list that grows at its end chunk by chunk, for the staged operations of
// a transaction.
//
// Appending never moves the elements already listed (a large list neither
// copies itself nor touches twice its memory each time it outgrows its
// storage, as a vector would), and it allocates once per chunk of 64
// elements rather than once per few elements, as a deque of large elements
// does. Element i lies in chunk i / 64, at i % 64. Erasing an element moves
// every later one down by one place. References stay valid until the
// element is erased or moved by an erase before it. Copies are deep. Not
// thread-safe.
#ifndef VORLAKDB_TXN_CHUNKED_LIST_H_
#define VORLAKDB_TXN_CHUNKED_LIST_H_

#include <compare>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorlakdb::db {

template <typename T>
class ChunkedList {
 public:
  static constexpr size_t kChunkBits = 6;
  static constexpr size_t kChunk = size_t{1} << kChunkBits;

  ChunkedList() = default;
  ChunkedList(ChunkedList&&) noexcept = default;
  ChunkedList& operator=(ChunkedList&&) noexcept = default;
  ChunkedList(const ChunkedList& other) {
    for (const T& e : other) emplace_back(e);
  }
  ChunkedList& operator=(const ChunkedList& other) {
    if (this != &other) {
      ChunkedList copy(other);
      *this = std::move(copy);
    }
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t i) { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
  const T& operator[](size_t i) const { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if ((size_ & (kChunk - 1)) == 0 && (size_ >> kChunkBits) == chunks_.size()) {
      chunks_.emplace_back().reserve(kChunk);
    }
    T& out = chunks_[size_ >> kChunkBits].emplace_back(std::forward<Args>(args)...);
    ++size_;
    return out;
  }

  // Removes element `i`, moving the later ones down by one place.
  void erase(size_t i) {
    for (size_t j = i; j + 1 < size_; ++j) (*this)[j] = std::move((*this)[j + 1]);
    std::vector<T>& last = chunks_[(size_ - 1) >> kChunkBits];
    last.pop_back();
    if (last.empty()) chunks_.pop_back();
    --size_;
  }

  // Removes every element and releases the storage.
  void clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
  }

  // Hands every element, in order, to `take(T&&)`, releasing each chunk once
  // its elements are taken; the list is empty afterwards, also when `take`
  // throws.
  template <typename Take>
  void drain(Take&& take) {
    struct Clear {
      ChunkedList* list;
      ~Clear() { list->clear(); }
    } clear_at_end{this};
    for (std::vector<T>& chunk : chunks_) {
      for (T& e : chunk) take(std::move(e));
      std::vector<T>().swap(chunk);
    }
  }

  template <bool kConst>
  class Iter {
   public:
    using List = std::conditional_t<kConst, const ChunkedList, ChunkedList>;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<kConst, const T*, T*>;
    using reference = std::conditional_t<kConst, const T&, T&>;

    Iter() = default;
    Iter(List* list, size_t i) : list_(list), i_(i) {}

    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type n) const { return (*list_)[i_ + n]; }
    Iter& operator++() { ++i_; return *this; }
    Iter operator++(int) { Iter old = *this; ++i_; return old; }
    Iter& operator--() { --i_; return *this; }
    Iter operator--(int) { Iter old = *this; --i_; return old; }
    Iter& operator+=(difference_type n) { i_ += n; return *this; }
    Iter& operator-=(difference_type n) { i_ -= n; return *this; }
    friend Iter operator+(Iter it, difference_type n) { return it += n; }
    friend Iter operator+(difference_type n, Iter it) { return it += n; }
    friend Iter operator-(Iter it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }

    size_t index() const { return i_; }

   private:
    List* list_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  // Each chunk holds kChunk elements, except the last; its capacity is
  // reserved at kChunk, so appending never moves an element.
  std::vector<std::vector<T>> chunks_;
  size_t size_ = 0;
};

}  // namespace vorlakdb::db

#endif  // VORLAKDB_TXN_CHUNKED_LIST_H_
