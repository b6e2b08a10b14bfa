/*
 * Checks that NoticeForwarder hands each decodable block notice to its callback and drops the
 * rest, and that a question is replied to at once with an empty PromptReply.
 */
#include "TervanquilApp/Shell/NoticeForwarder.hpp"

#include <gtest/gtest.h>

#include "TervanquilCore/Engine/PromptRequest.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

namespace tervanquil {
namespace {

TEST(NoticeForwarder, NoticesReachTheCentreAndUndecodableOnesAreDropped) {
    std::vector<BlockNotice> shown;
    NoticeForwarder forwarder([&](BlockNotice notice) { shown.push_back(std::move(notice)); });
    const BlockNotice notice{"Blocked by your organisation.", "<b>curl</b>", "tracker.example", 3};
    forwarder.blocked(TervanquilIPC::encode(notice));
    forwarder.blocked("not json");
    // Valid JSON that lacks the other notice fields is dropped as undecodable.
    forwarder.blocked("{\"message\":\"no other fields\"}");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], notice);
}

TEST(NoticeForwarder, AQuestionIsAnsweredAtOnceWithNoAnswer) {
    // A null callback is enough here, since asking never shows a notice.
    NoticeForwarder forwarder(nullptr);
    std::vector<std::string> replies;
    forwarder.ask("{}", [&](std::string reply) { replies.push_back(std::move(reply)); });
    ASSERT_EQ(replies.size(), 1u);
    const auto reply = TervanquilIPC::decode<PromptReply>(replies[0]);
    EXPECT_FALSE(reply.answer);
    EXPECT_FALSE(reply.appAbsent);
}

} // namespace
} // namespace tervanquil
