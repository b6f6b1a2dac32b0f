// The viewer's query as the resolver reads it and as the relay masks it in
// logged targets: both read it with one reader, so whatever the resolver
// takes for the token is what the masking hides.
#include "relay/websocket_vnc_proxy_handler.hpp"
#include "service/backend/backend_resolver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarn::service {
namespace {

TEST(ViewerQuery, MaskingHidesWhatTheResolverReadsAsTheToken) {
  struct Case {
    std::string target;
    std::optional<std::string> token;  // as the resolver reads it
    std::string masked;
  };
  const std::vector<Case> cases{
      {"/websockify?name=a&token=s3cret", "s3cret", "/websockify?name=a&token=***"},
      {"/websockify?t%6Fken=s3cret&name=a", "s3cret", "/websockify?t%6Fken=***&name=a"},
      {"/websockify?%74%6F%6B%65%6E=s3cret", "s3cret", "/websockify?%74%6F%6B%65%6E=***"},
      {"/websockify?name=a;token=x1;t%6fken=x2", "x1", "/websockify?name=a;token=***;t%6fken=***"},
      {"/websockify?a=1&&token=s%33cret&", "s3cret", "/websockify?a=1&&token=***&"},
      {"/websockify?token=a=b", "a=b", "/websockify?token=***"},
      // A malformed value is no token to the resolver; hidden all the same.
      {"/websockify?token=s3%zz&token=t", "t", "/websockify?token=***&token=***"},
      // Names the resolver does not read as token stay as they are.
      {"/websockify?Token=x&tok+en=y&t%zzoken=z", std::nullopt, "/websockify?Token=x&tok+en=y&t%zzoken=z"},
      {"/websockify?token", "", "/websockify?token"},
      {"/websockify", std::nullopt, "/websockify"},
      {"/websockify?name=token%3Dx", std::nullopt, "/websockify?name=token%3Dx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::ReadQuery(c.target).token, c.token) << c.target;
    EXPECT_EQ(relay::MaskToken(c.target), c.masked) << c.target;
  }
}

}  // namespace
}  // namespace tarn::service
