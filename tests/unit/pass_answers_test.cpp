// The record of what one discovery pass merged: repeats are known as such
// within a pass, and a new pass starts with nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/pass_answers.h"

namespace {

using kalmo::PassAnswers;

std::vector<uint8_t> Answer(uint32_t id, uint8_t name) {
    std::vector<uint8_t> bytes(30, 0);
    bytes[0] = 1;
    bytes[6] = static_cast<uint8_t>(id >> 24);
    bytes[7] = static_cast<uint8_t>(id >> 16);
    bytes[8] = static_cast<uint8_t>(id >> 8);
    bytes[9] = static_cast<uint8_t>(id);
    bytes[29] = name;
    return bytes;
}

bool Record(PassAnswers& answers, const std::vector<uint8_t>& bytes) {
    return answers.Record(bytes.data(), bytes.size());
}

TEST(PassAnswersTest, RepeatsWithinAPassAreKnownAndANewPassForgetsThem) {
    PassAnswers answers;
    ASSERT_TRUE(answers.Allocate());
    answers.NewPass();
    EXPECT_TRUE(Record(answers, Answer(7, 0)));
    EXPECT_FALSE(Record(answers, Answer(7, 0))) << "the same bytes again";
    EXPECT_TRUE(Record(answers, Answer(7, 1))) << "the same reader with a change";
    EXPECT_TRUE(Record(answers, Answer(8, 0))) << "another reader";
    std::vector<uint8_t> longer = Answer(7, 0);
    longer.push_back(0);
    EXPECT_TRUE(Record(answers, longer)) << "a different length";
    answers.NewPass();
    EXPECT_TRUE(Record(answers, Answer(7, 0))) << "a new pass";
    EXPECT_FALSE(Record(answers, Answer(7, 0)));
}

TEST(PassAnswersTest, AFullTableOrNoneCountsEveryAnswerAsNew) {
    PassAnswers answers;
    ASSERT_TRUE(answers.Allocate());
    answers.NewPass();
    for (uint32_t id = 0; id < PassAnswers::kMaxRecorded; ++id) ASSERT_TRUE(Record(answers, Answer(id, 0)));
    EXPECT_FALSE(Record(answers, Answer(0, 0))) << "recorded ones are still known";
    const std::vector<uint8_t> late = Answer(0xFFFFFF, 0);
    EXPECT_TRUE(Record(answers, late));
    EXPECT_TRUE(Record(answers, late)) << "past the table's room every answer counts as new";
    answers.NewPass();
    EXPECT_TRUE(Record(answers, late));
    EXPECT_FALSE(Record(answers, late)) << "room again in the next pass";

    PassAnswers unallocated;
    unallocated.NewPass();
    EXPECT_TRUE(Record(unallocated, late));
    EXPECT_TRUE(Record(unallocated, late));
}

}  // namespace
