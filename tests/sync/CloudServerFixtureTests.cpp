#include "CloudServerFixture.h"

#include <gtest/gtest.h>

using tolv::testing::LocalCloudServer;

namespace
{

const std::string authorised = std::string ("Authorization: Bearer ") + LocalCloudServer::defaultKey + "\r\n";

TEST (LocalCloudServer, AnswersTheServiceRecordsRequestsAndObeysRules)
{
    LocalCloudServer server;
    EXPECT_EQ (server.send ("GET", "/v1/studio/profile").status, 401);
    EXPECT_EQ (server.send ("GET", "/v1/studio/profile", {}, authorised).status, 200);

    server.addRule (R"({"method":"GET","path":"/v1/studio/profile","status":503,"body":"down","times":1})");
    const auto ruled = server.send ("GET", "/v1/studio/profile", {}, authorised);
    EXPECT_EQ (ruled.status, 503);
    EXPECT_EQ (ruled.body, "down");
    EXPECT_EQ (server.send ("GET", "/v1/studio/profile", {}, authorised).status, 200);

    const auto profiles = server.requestsTo ("GET", "/v1/studio/profile");
    ASSERT_EQ (profiles.size(), 4);
    EXPECT_EQ (profiles[1]["headers"]["authorization"].toString(),
               juce::String ("Bearer ") + LocalCloudServer::defaultKey);
    EXPECT_EQ (profiles[2]["answeredBy"].toString(), "rule");
}

TEST (LocalCloudServer, TwoServersKeepSeparateState)
{
    LocalCloudServer first;
    LocalCloudServer second;
    EXPECT_NE (first.port(), second.port());
    first.setAccount (R"({"name":"Other"})");
    EXPECT_EQ (first.state()["account"]["name"].toString(), "Other");
    EXPECT_EQ (second.state()["account"]["name"].toString(), "Test Account");
}

} // namespace
