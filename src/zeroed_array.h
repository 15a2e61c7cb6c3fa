// ZeroedArray: a fixed-size heap array of a trivially copyable type whose all-zero bytes
// are its empty value, made by calloc. A large one comes from fresh pages the kernel
// hands out zeroed, so making it costs no pass over its bytes. (A std::vector of the same
// size writes every element when made, all at once.)
//
// Such a page must be written before it is first read. A read of a page never written
// maps the kernel's shared zero page, and the first write after it has to replace that
// mapping on every CPU that runs one of the process's threads: a TLB shootdown, which
// waits for those CPUs (about 12 us per page on the bench VM, against 1.4 us when the
// first access is a write). An owner that reads at random, as a hash table does,
// therefore backs the pages with TouchNextPage before it starts reading, a few at a time.
//
// Not thread-safe: as a plain array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>, "copied and zeroed as bytes");

 public:
  ZeroedArray() = default;
  // `size` zeroed elements. Throws std::bad_alloc when the memory is not there.
  explicit ZeroedArray(std::size_t size) : data_(Allocate(size)), size_(size) {}
  // A copy is written whole, so every page of it is backed.
  ZeroedArray(const ZeroedArray& other)
      : data_(Allocate(other.size_)), size_(other.size_), touched_bytes_(bytes()) {
    if (size_ > 0) std::memcpy(data_.get(), other.data_.get(), bytes());
  }
  ZeroedArray& operator=(const ZeroedArray& other) {
    if (this != &other) *this = ZeroedArray(other);
    return *this;
  }
  ZeroedArray(ZeroedArray&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        touched_bytes_(std::exchange(other.touched_bytes_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    touched_bytes_ = std::exchange(other.touched_bytes_, 0);
    return *this;
  }

  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }
  const T* begin() const { return data_.get(); }
  const T* end() const { return data_.get() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Writes a zero byte (the value already there) into the next page of the array not
  // touched so, so that the kernel backs it with a page of its own before anything reads
  // it. Gives false, touching nothing, once every page the array lies on was touched.
  bool TouchNextPage() {
    if (touched_bytes_ >= bytes()) return false;
    unsigned char* at = reinterpret_cast<unsigned char*>(data_.get()) + touched_bytes_;
    *static_cast<volatile unsigned char*>(at) = 0;
    // On to the start of the next page (the array need not start at one).
    touched_bytes_ += kPageBytes - reinterpret_cast<std::uintptr_t>(at) % kPageBytes;
    return true;
  }

 private:
  static constexpr std::size_t kPageBytes = 4096;  // the smallest page of x86-64 and arm64
  std::size_t bytes() const { return size_ * sizeof(T); }

  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  static T* Allocate(std::size_t size) {
    if (size == 0) return nullptr;
    void* p = std::calloc(size, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  std::unique_ptr<T[], Free> data_;
  std::size_t size_ = 0;
  std::size_t touched_bytes_ = 0;  // TouchNextPage wrote into every page below this
};
