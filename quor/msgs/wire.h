#pragma once
// The one bounds-checked writer and reader of the wire form that every
// message class uses, and the length arithmetic that goes with them.
//
// Wire rules: numbers little-endian and unpadded; a bool is one byte (read:
// any non-zero byte is true); a time is sec then nsec, 4 bytes each; a
// string is a 4-byte byte count then its bytes; a variable array is a 4-byte
// element count then its elements; a fixed array is its elements alone; a
// nested message is its own wire form inline.
//
// Both sides keep a position and a sticky failure flag: once something does
// not fit, every later call does nothing and result() answers -1. A message's
// serialize/deserialize is therefore a plain list of its fields in wire
// order, with no offset arithmetic of its own.
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "quor/msgs/msg.h"

namespace quor {
namespace wire {

constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
// Every count on the wire (string bytes, array elements) takes this many bytes.
constexpr uint64_t kCountBytes = 4;

template <class T>
constexpr bool kIsNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <class T>
inline T swapBytes(T v) {
  if constexpr (kHostLittleEndian || sizeof(T) == 1) {
    return v;
  } else {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    std::memcpy(&v, b, sizeof(T));
    return v;
  }
}

// A message length as the int the message interface answers: lengths are
// summed in 64 bits and a sum beyond INT_MAX answers INT_MAX, which no
// buffer size check accepts.
inline int toLength(uint64_t n) { return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

inline uint64_t length(const std::string& s) { return kCountBytes + s.size(); }
inline uint64_t length(const Msg& m) {
  int n = m.serializedLength();
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}
template <class T>
uint64_t length(const std::vector<T>& v) {
  if constexpr (kIsNumber<T>) {
    return kCountBytes + static_cast<uint64_t>(v.size()) * sizeof(T);
  } else {
    uint64_t n = kCountBytes;
    for (const T& e : v) n += length(e);
    return n;
  }
}

// Smallest wire form of one element: what each element of an array of that
// type takes at least, used to refuse counts the remaining bytes cannot hold
// before anything is allocated.
template <class T>
uint64_t minElementLength() {
  if constexpr (kIsNumber<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return kCountBytes;
  } else {
    static_assert(std::is_base_of_v<Msg, T>, "array elements are numbers, strings or messages");
    static const uint64_t kMin = [] {
      uint64_t n = length(T());
      return n > 0 ? n : 1;
    }();
    return kMin;
  }
}

class Writer {
 public:
  Writer(uint8_t* buffer, int size) : p_(buffer), size_(size > 0 ? static_cast<size_t>(size) : 0) {}

  // Bytes written, or -1 when the message did not fit the room given.
  int result() const { return ok_ ? static_cast<int>(pos_) : -1; }

  template <class T>
  Writer& num(T v) {
    static_assert(kIsNumber<T>, "num() writes fixed-width numbers");
    if (room(sizeof(T))) {
      v = swapBytes(v);
      std::memcpy(p_ + pos_, &v, sizeof(T));
      pos_ += sizeof(T);
    }
    return *this;
  }
  Writer& flag(bool v) { return num<uint8_t>(v ? 1 : 0); }
  template <class TimeT>
  Writer& time(const TimeT& t) {
    num<uint32_t>(t.sec);
    return num<uint32_t>(t.nsec);
  }
  Writer& str(const std::string& s) {
    if (count(s.size()) && room(s.size())) put(s.data(), s.size());
    return *this;
  }
  Writer& msg(const Msg& m) {
    if (!ok_) return *this;
    int n = m.serialize(p_ + pos_, static_cast<int>(size_ - pos_));
    if (n < 0) {
      ok_ = false;
    } else {
      pos_ += static_cast<size_t>(n);
    }
    return *this;
  }
  template <class T>
  Writer& vec(const std::vector<T>& v) {
    if (!count(v.size())) return *this;
    if constexpr (kIsNumber<T>) {
      block(v.data(), v.size());
    } else if constexpr (std::is_same_v<T, std::string>) {
      for (const std::string& s : v) str(s);
    } else {
      for (const T& m : v) msg(m);
    }
    return *this;
  }
  template <class T, size_t N>
  Writer& fixed(const std::array<T, N>& a) {
    static_assert(kIsNumber<T>, "fixed arrays hold fixed-width numbers");
    block(a.data(), N);
    return *this;
  }

 private:
  bool room(uint64_t n) {
    if (ok_ && n > size_ - pos_) ok_ = false;
    return ok_;
  }
  bool count(uint64_t n) {
    if (n > UINT32_MAX) ok_ = false;
    return num<uint32_t>(static_cast<uint32_t>(n)).ok_;
  }
  void put(const void* src, size_t n) {
    if (n > 0) std::memcpy(p_ + pos_, src, n);
    pos_ += n;
  }
  template <class T>
  void block(const T* src, size_t n) {
    if (!room(static_cast<uint64_t>(n) * sizeof(T))) return;
    if constexpr (kHostLittleEndian) {
      put(src, n * sizeof(T));
    } else {
      for (size_t i = 0; i < n; ++i) num(src[i]);
    }
  }

  uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class Reader {
 public:
  // A size of zero or less means no bytes are available.
  Reader(const uint8_t* buffer, int size) : p_(buffer), size_(size > 0 ? static_cast<size_t>(size) : 0) {}

  // Bytes used, or -1 when a field, count or element ran past the end.
  int result() const { return ok_ ? static_cast<int>(pos_) : -1; }
  bool ok() const { return ok_; }

  template <class T>
  Reader& num(T& v) {
    static_assert(kIsNumber<T>, "num() reads fixed-width numbers");
    if (have(sizeof(T))) {
      std::memcpy(&v, p_ + pos_, sizeof(T));
      v = swapBytes(v);
      pos_ += sizeof(T);
    }
    return *this;
  }
  Reader& flag(bool& v) {
    uint8_t b = 0;
    if (num(b).ok_) v = b != 0;
    return *this;
  }
  template <class TimeT>
  Reader& time(TimeT& t) {
    return num(t.sec).num(t.nsec);
  }
  Reader& str(std::string& s) {
    uint32_t n = 0;
    if (num(n).ok_ && have(n)) {
      s.assign(reinterpret_cast<const char*>(p_ + pos_), n);
      pos_ += n;
    }
    return *this;
  }
  Reader& msg(Msg& m) {
    if (!ok_) return *this;
    int n = m.deserialize(p_ + pos_, static_cast<int>(size_ - pos_));
    if (n < 0) {
      ok_ = false;
    } else {
      pos_ += static_cast<size_t>(n);
    }
    return *this;
  }
  template <class T>
  Reader& vec(std::vector<T>& v) {
    uint32_t n = 0;
    // The count is checked against the bytes left before any resize: a
    // count no remaining bytes could hold fails here without allocating.
    if (!num(n).ok_ || !have(static_cast<uint64_t>(n) * minElementLength<T>())) return *this;
    v.resize(n);
    if constexpr (kIsNumber<T>) {
      block(v.data(), n);
    } else if constexpr (std::is_same_v<T, std::string>) {
      for (std::string& s : v) {
        if (!str(s).ok_) break;
      }
    } else {
      for (T& m : v) {
        if (!msg(m).ok_) break;
      }
    }
    return *this;
  }
  template <class T, size_t N>
  Reader& fixed(std::array<T, N>& a) {
    static_assert(kIsNumber<T>, "fixed arrays hold fixed-width numbers");
    if (have(static_cast<uint64_t>(N) * sizeof(T))) block(a.data(), N);
    return *this;
  }

 private:
  bool have(uint64_t n) {
    if (ok_ && n > size_ - pos_) ok_ = false;
    return ok_;
  }
  template <class T>
  void block(T* dst, size_t n) {
    if constexpr (kHostLittleEndian) {
      if (n > 0) std::memcpy(dst, p_ + pos_, n * sizeof(T));
      pos_ += n * sizeof(T);
    } else {
      for (size_t i = 0; i < n; ++i) num(dst[i]);
    }
  }

  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace wire
}  // namespace quor
