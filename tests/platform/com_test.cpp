/*
 * Exercises interface lookup, reference-counted lifetime and the two tables keyed by class id, one
 * of factories and one of running objects. Greeter counts its live instances in g_alive, so a test
 * sees an object's end as the count returning to zero. That count outlives a test, so each test
 * drops its references and registrations before it ends.
 */
#include "platform/com.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"

namespace platform {
namespace {

class IGreeter : public IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{6A1B2C3D-0000-4000-8000-00000000A001}");
  virtual int Greet() = 0;

 protected:
  // Protected, so that a holder of an IGreeter pointer cannot delete it and has to go through the
  // reference count.
  ~IGreeter() = default;
};

class IOther : public IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{6A1B2C3D-0000-4000-8000-00000000A002}");

 protected:
  ~IOther() = default;
};

int g_alive = 0;

class Greeter final : public ComObject<IGreeter> {
 public:
  Greeter() { ++g_alive; }
  ~Greeter() override { --g_alive; }
  int Greet() override { return 42; }
};

constexpr GUID kClass = MakeGuid("{6A1B2C3D-0000-4000-8000-00000000C001}");

TEST(Com, GuidsParse) {
  constexpr GUID g = MakeGuid("{00024500-0000-0000-C000-000000000046}");
  static_assert(g.data1 == 0x00024500 && g.data4[0] == 0xC0 && g.data4[7] == 0x46);
  EXPECT_FALSE(g == kClass);
}

TEST(Com, ReferencesKeepObjectsAlive) {
  {
    ComPtr<IGreeter> a = MakeComObject<Greeter>();
    ComPtr<IUnknown> unknown = QueryInterface<IUnknown>(a);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(QueryInterface<IGreeter>(unknown)->Greet(), 42);
    a.reset();
    EXPECT_EQ(g_alive, 1);
    // An interface the object lacks comes back as an empty pointer, not as an exception.
    EXPECT_FALSE(QueryInterface<IOther>(unknown));
  }
  EXPECT_EQ(g_alive, 0);
}

TEST(Com, RegisteredFactoriesAndRunningObjects) {
  EXPECT_THROW(CreateComObject(kClass), EOleSysError);
  RegisterClassFactory(kClass, [] { return ComPtr<IUnknown>(MakeComObject<Greeter>()); });
  ComPtr<IUnknown> made = CreateComObject(kClass);
  EXPECT_EQ(QueryInterface<IGreeter>(made)->Greet(), 42);

  EXPECT_FALSE(GetActiveObject(kClass));
  RegisterActiveObject(kClass, made);
  made.reset();
  EXPECT_EQ(g_alive, 1);  // the table holds the running instance
  EXPECT_TRUE(GetActiveObject(kClass));
  // An empty pointer takes the entry out and releases the table's reference, the last one here.
  RegisterActiveObject(kClass, {});
  EXPECT_EQ(g_alive, 0);

  RegisterClassFactory(kClass, {});
  EXPECT_THROW(CreateComObject(kClass), EOleSysError);
}

}  // namespace
}  // namespace platform
