/*
 * Implements the out-of-line members of the JSON element model. The handle's constructors,
 * assignment and destructor create, clone, swap or delete its heap implementation, so each handle
 * always owns exactly one. Object keeps its members in insertion order in a list, so name lookup
 * is a linear scan and equality depends on order. Array indexing grows the deque on demand, and
 * both containers compare their children through the handle's virtual Compare.
 */
#include "quor/json/elements.h"

#include <utility>

namespace quor {
namespace json {

// A default handle holds a Null, so imp_ is never null in a constructed handle.
UnknownElement::UnknownElement() : imp_(new Imp_T<Null>(Null())) {}

UnknownElement::UnknownElement(const UnknownElement& other) : imp_(other.imp_->Clone()) {}

// Starts from a fresh Null so that after the swap the source still owns a valid Null for its own
// destructor to delete.
UnknownElement::UnknownElement(UnknownElement&& other) : imp_(new Imp_T<Null>(Null())) {
  std::swap(imp_, other.imp_);
}

UnknownElement::~UnknownElement() { delete imp_; }

UnknownElement& UnknownElement::operator=(const UnknownElement& other) {
  if (this != &other) {
    // Clone first: other may live inside the subtree about to be freed.
    Imp* copy = other.imp_->Clone();
    delete imp_;
    imp_ = copy;
  }
  return *this;
}

// A non-array element is first replaced by an empty Array, discarding its old content, and the
// array then grows to reach index.
UnknownElement& UnknownElement::operator[](size_t index) { return ConvertTo<Array>()[index]; }

void UnknownElement::Accept(Visitor& visitor) { imp_->Accept(visitor); }

void UnknownElement::Accept(ConstVisitor& visitor) const { imp_->Accept(visitor); }

bool UnknownElement::operator==(const UnknownElement& other) const { return imp_->Compare(*other.imp_); }

Object::iterator Object::Find(const std::string& name) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->name == name) return it;
  }
  return members_.end();
}

Object::const_iterator Object::Find(const std::string& name) const {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->name == name) return it;
  }
  return members_.end();
}

Object::iterator Object::Insert(const Member& member, iterator where) {
  // Find scans every member, so building an object of n members through Insert costs on the order
  // of n squared name comparisons.
  if (Find(member.name) != members_.end()) throw Exception("Object member already exists: " + member.name);
  return members_.insert(where, member);
}

Object::iterator Object::Insert(Member&& member, iterator where) {
  if (Find(member.name) != members_.end()) throw Exception("Object member already exists: " + member.name);
  return members_.insert(where, std::move(member));
}

UnknownElement& Object::operator[](const std::string& name) {
  iterator it = Find(name);
  // An absent name is appended as a Null member at the end, so even reading through this operator
  // adds the name.
  if (it == members_.end()) it = members_.insert(members_.end(), Member(name));
  return it->element;
}

bool Object::operator==(const Object& other) const {
  if (members_.size() != other.members_.size()) return false;
  // The sizes are equal, so b cannot run past its end; order matters, so {"a":1,"b":2} differs
  // from {"b":2,"a":1}.
  for (auto a = members_.begin(), b = other.members_.begin(); a != members_.end(); ++a, ++b) {
    if (a->name != b->name || !(a->element == b->element)) return false;
  }
  return true;
}

UnknownElement& Array::operator[](size_t index) {
  // For example, index 3 on a one-element array resizes it to 4, adding Null elements at 1, 2 and
  // 3.
  if (index >= elements_.size()) elements_.resize(index + 1);
  return elements_[index];
}

bool Array::operator==(const Array& other) const {
  if (elements_.size() != other.elements_.size()) return false;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!(elements_[i] == other.elements_[i])) return false;
  }
  return true;
}

}  // namespace json
}  // namespace quor
