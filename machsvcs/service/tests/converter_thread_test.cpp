// The converter thread of the program: a schema reload asked of it is done on that thread, between
// requests, and the asker hears when it is done.
#include <gtest/gtest.h>

#include "CLibConn.h"
#include "RequestRender.h"

namespace {

TEST(ConverterThread, ReloadsItsSchemasWhenAsked) {
  request_render::CapturingHost host;
  CConvertFromXml converter(&host, COPIER_BIN_DIR);
  EXPECT_TRUE(converter.ReloadSchemas());
  // Between requests: a request before and after it goes through the same thread.
  EXPECT_TRUE(converter.PostInFromCore("<TarnelDoc/>"));
  EXPECT_TRUE(converter.ReloadSchemas());
}

}  // namespace
