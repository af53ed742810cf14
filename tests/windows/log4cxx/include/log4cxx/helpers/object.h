// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
// The object macros keep log4cxx's names and their effect (a class object per class, a cast map),
// and name everything fully qualified so they work from any namespace.
#pragma once

#include <log4cxx/helpers/class.h>
#include <log4cxx/logstring.h>

#include <memory>

// NOLINTBEGIN(cppcoreguidelines-macro-usage): these macros are log4cxx's API
#define DECLARE_LOG4CXX_OBJECT(object)                                              \
 public:                                                                            \
  class Clazz##object : public ::log4cxx::helpers::Class {                          \
   public:                                                                          \
    [[nodiscard]] ::log4cxx::LogString getName() const override { return #object; } \
  };                                                                                \
  [[nodiscard]] const ::log4cxx::helpers::Class& getClass() const override;         \
  static const ::log4cxx::helpers::Class& getStaticClass();

#define DECLARE_ABSTRACT_LOG4CXX_OBJECT(object) DECLARE_LOG4CXX_OBJECT(object)

#define IMPLEMENT_LOG4CXX_OBJECT(object)                                                 \
  const ::log4cxx::helpers::Class& object::getClass() const { return getStaticClass(); } \
  const ::log4cxx::helpers::Class& object::getStaticClass() {                            \
    static const Clazz##object theClass;                                                 \
    return theClass;                                                                     \
  }

#define BEGIN_LOG4CXX_CAST_MAP()                                                          \
  [[nodiscard]] const void* cast(const ::log4cxx::helpers::Class& clazz) const override { \
    if (&clazz == &::log4cxx::helpers::Object::getStaticClass()) {                        \
      return static_cast<const ::log4cxx::helpers::Object*>(this);                        \
    }

#define LOG4CXX_CAST_ENTRY(Interface)           \
  if (&clazz == &Interface::getStaticClass()) { \
    return static_cast<const Interface*>(this); \
  }

#define LOG4CXX_CAST_ENTRY_CHAIN(Interface)                               \
  if (const void* chained = Interface::cast(clazz); chained != nullptr) { \
    return chained;                                                       \
  }

#define END_LOG4CXX_CAST_MAP()                                                            \
  return nullptr;                                                                         \
  }                                                                                       \
  [[nodiscard]] bool instanceof (const ::log4cxx::helpers::Class& clazz) const override { \
    return cast(clazz) != nullptr;                                                        \
  }
// NOLINTEND(cppcoreguidelines-macro-usage)

namespace log4cxx::helpers {

class Object {
 public:
  Object() = default;
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Object(Object&&) = delete;
  Object& operator=(Object&&) = delete;

  [[nodiscard]] virtual const Class& getClass() const = 0;
  [[nodiscard]] virtual bool instanceof (const Class& clazz) const = 0;
  [[nodiscard]] virtual const void* cast(const Class& clazz) const = 0;
  static const Class& getStaticClass();
};
using ObjectPtr = std::shared_ptr<Object>;

}  // namespace log4cxx::helpers
