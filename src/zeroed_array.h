// ZeroedArray: a fixed-size heap array of a trivially copyable type whose all-zero bytes
// are its empty value, made by calloc. A large one comes from fresh pages the kernel
// hands out zeroed, so making it costs no pass over its bytes: the pages are touched as
// they are first written, spread over the writes. (A std::vector of the same size writes
// every element when made, all at once.)
//
// Not thread-safe: as a plain array.
#pragma once

#include <cstddef>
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
  ZeroedArray(const ZeroedArray& other) : data_(Allocate(other.size_)), size_(other.size_) {
    if (size_ > 0) std::memcpy(data_.get(), other.data_.get(), size_ * sizeof(T));
  }
  ZeroedArray& operator=(const ZeroedArray& other) {
    if (this != &other) *this = ZeroedArray(other);
    return *this;
  }
  ZeroedArray(ZeroedArray&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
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

 private:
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
};
