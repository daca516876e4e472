#pragma once
// The JSON document model: a tree of values under one owning handle,
// UnknownElement, whose kind may change at run time. All kind-dependent code
// (typed access, printing, equality) goes through the visitors.
//
// Every handle owns its own implementation: copying a handle copies the
// whole subtree, so no two trees ever share a node.
//
// A kind mismatch is never an error: ConvertTo<T> on an element of another
// kind replaces it with T's default (a Number 5 read as String is "", the
// String "12" read as Number is 0).
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "quor/runtime/export.h"

namespace quor {
namespace json {

class Visitor;
class ConstVisitor;

class QUOR_EXPORT Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

template <class T>
class QUOR_EXPORT TrivialType_T {
 public:
  TrivialType_T(const T& value = T()) : value_(value) {}
  operator T&() { return value_; }
  operator const T&() const { return value_; }
  T& Value() { return value_; }
  const T& Value() const { return value_; }

 private:
  T value_;
};

using Number = TrivialType_T<double>;
using Boolean = TrivialType_T<bool>;
using String = TrivialType_T<std::string>;

class QUOR_EXPORT Null {};

class QUOR_EXPORT UnknownElement {
 public:
  UnknownElement();
  UnknownElement(const UnknownElement& other);
  // The source is left a Null element.
  UnknownElement(UnknownElement&& other);
  ~UnknownElement();
  UnknownElement& operator=(const UnknownElement& other);

  // An element holding a copy of a value of one of the six kinds.
  template <class T, class = std::enable_if_t<!std::is_same_v<T, UnknownElement>>>
  UnknownElement(const T& value);

  // Typed, mutating access: the element itself when it is of kind T,
  // otherwise a fresh T that replaces it (its old content is gone).
  template <class T>
  T& ConvertTo();
  // Array access; the array grows with Null elements up to index.
  UnknownElement& operator[](size_t index);

  void Accept(Visitor& visitor);
  void Accept(ConstVisitor& visitor) const;

  // Deep equality: same kind and equal content; members in the same order.
  bool operator==(const UnknownElement& other) const;

  class Imp;
  template <class T>
  class Imp_T;
  class CastVisitor;
  class ConstCastVisitor;
  template <class T>
  class CastVisitor_T;
  template <class T>
  class ConstCastVisitor_T;

 private:
  Imp* imp_;
};

class QUOR_EXPORT Object {
 public:
  struct Member {
    Member(const std::string& name_in = std::string(), const UnknownElement& element_in = UnknownElement())
        : name(name_in), element(element_in) {}
    std::string name;
    UnknownElement element;
  };

  using Members = std::list<Member>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  iterator Begin() { return members_.begin(); }
  iterator End() { return members_.end(); }
  const_iterator Begin() const { return members_.begin(); }
  const_iterator End() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  size_t Size() const { return members_.size(); }
  bool Empty() const { return members_.empty(); }

  iterator Find(const std::string& name);
  const_iterator Find(const std::string& name) const;
  // Links a copy of the member in before `where`. A name already present
  // throws Exception "Object member already exists: <name>" and leaves the
  // object as it was.
  iterator Insert(const Member& member, iterator where);
  // The same, taking the member's content instead of copying it.
  iterator Insert(Member&& member, iterator where);
  UnknownElement& operator[](const std::string& name);

  void Clear() { members_.clear(); }
  bool operator==(const Object& other) const;

 private:
  friend class Reader;
  // Appends with no duplicate check: the reader checks names itself, so that
  // an object of many members does not cost a scan per member.
  iterator AppendUnchecked(Member&& member) { return members_.insert(members_.end(), std::move(member)); }

  Members members_;
};

class QUOR_EXPORT Array {
 public:
  using Elements = std::deque<UnknownElement>;
  using iterator = Elements::iterator;
  using const_iterator = Elements::const_iterator;

  iterator Begin() { return elements_.begin(); }
  iterator End() { return elements_.end(); }
  const_iterator Begin() const { return elements_.begin(); }
  const_iterator End() const { return elements_.end(); }
  iterator begin() { return elements_.begin(); }
  iterator end() { return elements_.end(); }
  const_iterator begin() const { return elements_.begin(); }
  const_iterator end() const { return elements_.end(); }
  size_t Size() const { return elements_.size(); }
  bool Empty() const { return elements_.empty(); }

  void PushBack(const UnknownElement& element) { elements_.push_back(element); }
  // Appends a Null element and answers it, for filling in place.
  UnknownElement& Append() { return elements_.emplace_back(); }
  // Grows with Null elements up to index.
  UnknownElement& operator[](size_t index);

  void Clear() { elements_.clear(); }
  bool operator==(const Array& other) const;

 private:
  Elements elements_;
};

class QUOR_EXPORT Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void Visit(Null& value) = 0;
  virtual void Visit(Boolean& value) = 0;
  virtual void Visit(String& value) = 0;
  virtual void Visit(Number& value) = 0;
  virtual void Visit(Object& value) = 0;
  virtual void Visit(Array& value) = 0;
};

class QUOR_EXPORT ConstVisitor {
 public:
  virtual ~ConstVisitor() = default;
  virtual void Visit(const Null& value) = 0;
  virtual void Visit(const Boolean& value) = 0;
  virtual void Visit(const String& value) = 0;
  virtual void Visit(const Number& value) = 0;
  virtual void Visit(const Object& value) = 0;
  virtual void Visit(const Array& value) = 0;
};

class UnknownElement::Imp {
 public:
  virtual ~Imp() = default;
  virtual Imp* Clone() const = 0;
  virtual bool Compare(const Imp& other) const = 0;
  virtual void Accept(Visitor& visitor) = 0;
  virtual void Accept(ConstVisitor& visitor) const = 0;
};

template <class T>
class UnknownElement::Imp_T : public UnknownElement::Imp {
 public:
  explicit Imp_T(const T& value) : value_(value) {}
  Imp* Clone() const override { return new Imp_T<T>(value_); }
  bool Compare(const Imp& other) const override;
  void Accept(Visitor& visitor) override { visitor.Visit(value_); }
  void Accept(ConstVisitor& visitor) const override { visitor.Visit(value_); }

 private:
  T value_;
};

class UnknownElement::CastVisitor : public Visitor {
 public:
  void Visit(Null&) override {}
  void Visit(Boolean&) override {}
  void Visit(String&) override {}
  void Visit(Number&) override {}
  void Visit(Object&) override {}
  void Visit(Array&) override {}
};

class UnknownElement::ConstCastVisitor : public ConstVisitor {
 public:
  void Visit(const Null&) override {}
  void Visit(const Boolean&) override {}
  void Visit(const String&) override {}
  void Visit(const Number&) override {}
  void Visit(const Object&) override {}
  void Visit(const Array&) override {}
};

// Captures the address of the visited value when it is of kind T.
template <class T>
class UnknownElement::CastVisitor_T : public UnknownElement::CastVisitor {
 public:
  using CastVisitor::Visit;
  void Visit(T& value) override { element = &value; }
  T* element = nullptr;
};

template <class T>
class UnknownElement::ConstCastVisitor_T : public UnknownElement::ConstCastVisitor {
 public:
  using ConstCastVisitor::Visit;
  void Visit(const T& value) override { element = &value; }
  const T* element = nullptr;
};

template <class T, class>
UnknownElement::UnknownElement(const T& value) : imp_(new Imp_T<T>(value)) {}

template <class T>
T& UnknownElement::ConvertTo() {
  CastVisitor_T<T> cast;
  imp_->Accept(cast);
  if (cast.element == nullptr) {
    // The fresh element takes the old content with it when it goes.
    UnknownElement fresh{T()};
    std::swap(imp_, fresh.imp_);
    imp_->Accept(cast);
  }
  return *cast.element;
}

template <class T>
bool UnknownElement::Imp_T<T>::Compare(const Imp& other) const {
  ConstCastVisitor_T<T> cast;
  other.Accept(cast);
  if (cast.element == nullptr) return false;
  if constexpr (std::is_same_v<T, Null>) {
    return true;
  } else if constexpr (std::is_same_v<T, Object> || std::is_same_v<T, Array>) {
    return value_ == *cast.element;
  } else {
    return value_.Value() == cast.element->Value();
  }
}

}  // namespace json
}  // namespace quor
