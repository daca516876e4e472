/*
 * Tests the JSON element tree. It covers how UnknownElement changes kind on ConvertTo, how
 * indexing grows arrays and creates object members, how Object treats member names and duplicate
 * inserts, how equality compares, and that copies are deep. The kind an element holds is checked
 * by visiting it with the const cast visitor in isKind, never by converting it, because converting
 * would change the element.
 */
#include <gtest/gtest.h>

#include <string>

#include "quor/json/elements.h"

using namespace quor::json;

namespace {

// True when the element currently holds a value of kind T.
template <class T>
bool isKind(const UnknownElement& e) {
  // The visitor's element pointer stays null unless the visited value is of kind T.
  UnknownElement::ConstCastVisitor_T<T> cast;
  e.Accept(cast);
  return cast.element != nullptr;
}

}  // namespace

TEST(JsonElements, ConvertToKeepsTheSameKindAndReplacesAnother) {
  Object filled;
  filled["a"] = Number(1);
  Array two;
  two.PushBack(Number(1));
  two.PushBack(String("x"));
  // Converting to another kind discards the content: the result is always
  // the new kind's default, never a translation of the old value.
  {
    UnknownElement sut;
    EXPECT_TRUE(isKind<Null>(sut));
    // A default-constructed element is Null, and converting it to Number yields 0.
    EXPECT_EQ(sut.ConvertTo<Number>().Value(), 0.0);
    EXPECT_TRUE(isKind<Number>(sut));
  }
  {
    UnknownElement sut(Number(5));
    EXPECT_EQ(sut.ConvertTo<String>().Value(), "");
    EXPECT_FALSE(isKind<Number>(sut));
  }
  {
    UnknownElement sut(String("12"));
    // The text "12" is not parsed: the Number is a fresh default, 0.
    EXPECT_EQ(sut.ConvertTo<Number>().Value(), 0.0);
  }
  {
    UnknownElement sut(Boolean(true));
    EXPECT_EQ(sut.ConvertTo<Number>().Value(), 0.0);
  }
  {
    UnknownElement sut(Number(3));
    EXPECT_FALSE(sut.ConvertTo<Boolean>().Value());
    EXPECT_TRUE(sut.ConvertTo<Array>().Empty());
    EXPECT_TRUE(sut.ConvertTo<Object>().Empty());
  }
  {
    UnknownElement sut(filled);
    Object& got = sut.ConvertTo<Object>();
    EXPECT_EQ(got.Size(), 1u);
    EXPECT_TRUE(got == filled);
    // Converting to the kind already held returns a reference to the stored value, so both calls
    // give the same address.
    EXPECT_EQ(&got, &sut.ConvertTo<Object>()) << "same kind: the very same value";
  }
  {
    UnknownElement sut(two);
    EXPECT_EQ(sut.ConvertTo<Array>().Size(), 2u);
    EXPECT_EQ(sut.ConvertTo<String>().Value(), "");
    EXPECT_TRUE(isKind<String>(sut));
  }
}

TEST(JsonElements, IndexAccessGrowsArraysWithNull) {
  UnknownElement sut;

  // Indexing a Null element at 3 turns it into an array of four elements, indices 0 to 3, with the
  // earlier slots filled with Null.
  UnknownElement& fourth = sut[3];
  fourth = Number(4);

  Array& array = sut.ConvertTo<Array>();
  ASSERT_EQ(array.Size(), 4u);
  EXPECT_TRUE(isKind<Null>(array[0]));
  EXPECT_TRUE(isKind<Null>(array[2]));
  EXPECT_EQ(array[3].ConvertTo<Number>().Value(), 4.0);

  sut[1] = String("b");
  // Index 1 is below the size of 4, so the existing slot is reused.
  EXPECT_EQ(array.Size(), 4u) << "an index inside the array does not grow it";
  EXPECT_EQ(array[1].ConvertTo<String>().Value(), "b");
}

TEST(JsonElements, ObjectMembersByNameAndDuplicates) {
  Object sut;

  UnknownElement& a = sut["a"];
  EXPECT_TRUE(isKind<Null>(a));
  a = Number(1);
  // A second lookup of an existing name returns the same element and adds no member.
  EXPECT_EQ(&sut["a"], &a);
  EXPECT_EQ(sut.Size(), 1u);
  EXPECT_NE(sut.Find("a"), sut.End());
  EXPECT_EQ(sut.Find("A"), sut.End()) << "names are case-sensitive";
  // This key is two bytes long, 'a' followed by a NUL, so it must not match the one-byte name.
  EXPECT_EQ(sut.Find(std::string("a\0", 2)), sut.End()) << "names compare by length too";

  // The snapshot lets the test confirm that the failed insert left the object unchanged.
  const Object before = sut;
  try {
    sut.Insert(Object::Member("a", String("other")), sut.End());
    FAIL() << "duplicate accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Object member already exists: a");
  }
  EXPECT_TRUE(sut == before);

  // Insert returns an iterator to the new member, which is placed before the given position, here
  // the front.
  auto it = sut.Insert(Object::Member("z", Boolean(true)), sut.Begin());
  EXPECT_EQ(it->name, "z");
  EXPECT_EQ(sut.Begin()->name, "z") << "inserted before the position given";
}

TEST(JsonElements, EqualityIsDeepAndOrdered) {
  Object ab;
  ab["a"] = Number(1);
  ab["b"] = Number(2);
  Object ba;
  ba["b"] = Number(2);
  ba["a"] = Number(1);
  Array nested;
  nested.PushBack(ab);
  nested.PushBack(Null());
  Array nested_other = nested;
  nested_other[1] = Boolean(false);

  struct Case {
    const char* what;
    UnknownElement left, right;
    bool equal;
  };
  const Case kCases[] = {
      {"null", Null(), Null(), true},
      {"kinds differ", Null(), Boolean(false), false},
      {"number zero and false", Number(0), Boolean(false), false},
      {"strings by bytes", String(std::string("a\0b", 3)), String(std::string("a\0c", 3)), false},
      {"negative zero", Number(-0.0), Number(0.0), true},
      {"member order", ab, ba, false},
      {"copies", ab, Object(ab), true},
      {"nested arrays", nested, nested, true},
      {"nested element differs", nested, nested_other, false},
      {"array lengths", Array(), nested, false},
  };
  // Each case is compared in both directions to check that equality is symmetric.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.left == c.right, c.equal);
    EXPECT_EQ(c.right == c.left, c.equal);
  }
}

TEST(JsonElements, CopiesShareNothing) {
  UnknownElement source;
  // Each step converts as it goes: the Null source becomes an Object, the new "list" member
  // becomes an array through [0], and that slot gets the string.
  source.ConvertTo<Object>()["list"][0] = String("x");
  UnknownElement sut(source);

  sut.ConvertTo<Object>()["list"][0] = String("changed");
  sut.ConvertTo<Object>()["extra"] = Null();

  Object& original = source.ConvertTo<Object>();
  EXPECT_EQ(original.Size(), 1u);
  EXPECT_EQ(original["list"][0].ConvertTo<String>().Value(), "x");

  // Assigning a handle its own child: the child is copied before the old
  // content goes.
  UnknownElement parent;
  parent[0] = Number(7);
  // The parent's own child is the source of this assignment, so the value must be copied out
  // before the parent's array is replaced.
  parent = parent[0];
  EXPECT_EQ(parent.ConvertTo<Number>().Value(), 7.0);
}
