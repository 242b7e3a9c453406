/*
 * Exercises SharedLibrary's lookup against the C library and a library name that cannot exist,
 * checking that a found function can be called and that each failure names its cause.
 */
#include "builder/shared_library.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(SharedLibrary, FindsAFunctionThatCanBeCalled) {
  SharedLibrary libc("libc.so.6");
  size_t (*length)(const char*) = nullptr;
  ASSERT_EQ(libc.findFunction("strlen", length), "");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("server"), 6u);
}

TEST(SharedLibrary, MissingLibraryAndMissingFunctionAreNamed) {
  SharedLibrary absent("libno-such-library-here.so.9");
  // Starting from a non-null pointer shows that a failed lookup sets it to null.
  int (*function)() = &std::rand;
  std::string err = absent.findFunction("anything", function);
  EXPECT_EQ(err.rfind("cannot load libno-such-library-here.so.9: ", 0), 0u) << err;
  EXPECT_EQ(function, nullptr);

  SharedLibrary libc("libc.so.6");
  EXPECT_EQ(libc.findFunction("no_such_function_in_libc", function),
            "libc.so.6 has no function no_such_function_in_libc");
  EXPECT_EQ(function, nullptr);
}
