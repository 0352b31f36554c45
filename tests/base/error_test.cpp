/*
 * Checks that errors keep their text, kind and attached details when wrapped, and that a result
 * holds either a value or an error.
 */
#include "base/error.h"
#include "base/result.h"

#include <gtest/gtest.h>

namespace {

constexpr base::Kind kQueueFull{"queue is full"};

struct Stage {
  std::string name;
};

TEST(Error, SuccessIsEmpty) {
  base::Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
  EXPECT_FALSE(ok.is(base::kEOF));
  EXPECT_TRUE(ok.cause().ok());
}

TEST(Error, WrapKeepsCauseReachable) {
  auto inner = base::unexpectedEOF();
  auto mid = base::Error::wrap("decode tuple[1] Int error: ", inner);
  auto outer = base::Error::wrap("scanning packet field[0] error: ", mid);
  // Wrapping joins prefix and inner text as they are, so each prefix brings its own ": ".
  EXPECT_EQ(outer.text(), "scanning packet field[0] error: decode tuple[1] Int error: unexpected EOF");
  EXPECT_TRUE(outer.is(base::kUnexpectedEOF));
  EXPECT_FALSE(outer.is(base::kEOF));
  // One cause() call takes off one layer; two reach the innermost error, whose kind is compared by
  // address.
  EXPECT_EQ(outer.cause().text(), mid.text());
  EXPECT_EQ(outer.cause().cause().kind(), &base::kUnexpectedEOF);
}

TEST(Error, DetailFoundThroughWrapping) {
  auto e = base::Error("bot: login error: x").with(Stage{"login"});
  // The detail sits on the inner error while the wrapper adds a kind of its own, and both must be
  // found from the outside. Asking for a type that was not attached gives null.
  auto w = base::Error::wrap("session: ", e, &kQueueFull);
  ASSERT_NE(w.as<Stage>(), nullptr);
  EXPECT_EQ(w.as<Stage>()->name, "login");
  EXPECT_EQ(w.as<int>(), nullptr);
  EXPECT_TRUE(w.is(kQueueFull));
  EXPECT_EQ(fmt::format("{}", w), "session: bot: login error: x");
}

TEST(Result, ValueOrError) {
  base::Result<int> v = 7;
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  base::Result<int> e = base::errorf("length is {}", -1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "length is -1");
}

}  // namespace
