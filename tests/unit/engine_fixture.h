// engine_fixture.h: the runtime with the root context inside a request, for unit tests that
// call natives or the engine directly. A test class derives from it and, in its own SetUp,
// calls EngineFixture::SetUp() first and then registers what it needs on cx / ctx.
#pragma once

#include <duktape.h>
#include <gtest/gtest.h>

#include "runtime.h"

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rk2::initJSRunTime());
    cx = rk2::rootContext();
    rk2::beginRequest(cx);
    ctx = cx->ctx;
  }
  void TearDown() override {
    rk2::endRequest(cx);
    rk2::destroyJSRunTime();
  }

  rk2::Context* cx = nullptr;
  duk_context* ctx = nullptr;
};
