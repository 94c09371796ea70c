// The version text and the texts of the result codes, through the public
// header against the shared library.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "kalmo.h"

namespace {

TEST(Version, IsTheFixedTextAtOneStableAddress) {
    const char* first = KALMO_GetDLLVersion();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "01.00.00");
    EXPECT_EQ(KALMO_GetDLLVersion(), first);

    // Hosts keep the pointer and read it from any thread.
    const char* fromOtherThread = nullptr;
    std::thread([&] { fromOtherThread = KALMO_GetDLLVersion(); }).join();
    EXPECT_EQ(fromOtherThread, first);
    EXPECT_STREQ(first, "01.00.00");
}

struct CodeText {
    int32_t code;
    int32_t headerValue;  // the header's name for the code must keep its number
    const char* text;
};

// Every code that has a text of its own, exactly as hosts see it.
constexpr CodeText kCodesWithText[] = {
    {0, KALMO_OK, "KALMO: OK"},
    {-1400, KALMO_ERR_SOCKET, "KALMO: error while creating new socket object"},
    {-1401, KALMO_ERR_EMPTY_LIST, "KALMO: empty reader list"},
    {-1402, KALMO_ERR_NULL_POINTER, "KALMO: pointer is NULL"},
    {-1403, KALMO_ERR_NO_MEMORY, "KALMO: no more memory"},
    {-1405, KALMO_ERR_NO_READER_FOUND, "KALMO: no reader found"},
    {-1406, KALMO_ERR_READER_NOT_FOUND, "KALMO: reader not found"},
    {-1407, KALMO_ERR_UNSUPPORTED, "KALMO: unsupported function"},
    {-1450, KALMO_ERR_PORT_UNSUPPORTED, "KALMO: reader has no support for this port type"},
    {-1451, KALMO_ERR_OUT_OF_RANGE, "KALMO: parameter out of range"},
    {-1454, KALMO_ERR_UNKNOWN_CODE, "KALMO: unknown error code"},
    {-1480, KALMO_ERR_WORKER_RUNNING, "KALMO: Discovery Thread is still running"},
    {-1481, KALMO_ERR_WORKER_START, "KALMO: Discovery Thread could not be started"},
    {-1482, KALMO_ERR_WORKER_NOT_RUNNING, "KALMO: Discovery Thread is not running"},
    {-1485, KALMO_ERR_WORKER_CANCEL, "KALMO: Discovery Thread cancel error"},
};

// Codes without a text: the two query codes, positive values, the gaps
// between the defined codes and the extremes.
constexpr int32_t kCodesWithoutText[] = {
    KALMO_NOT_IN_LIST, KALMO_ERR_BUFFER_TOO_SMALL, 5, 1, 1400, -1399, -1404, -1409,
    -1449, -1452, -1453, -1455, -1479, -1483, -1484, -1486, INT32_MIN, INT32_MAX,
};

constexpr char kPattern = '\x5A';
constexpr size_t kProbeSize = 2 * KALMO_ERROR_TEXT_SIZE;

// The caller's buffer holds exactly KALMO_ERROR_TEXT_SIZE bytes; nothing may
// be written behind them.
void ExpectNothingWrittenFrom(const char* buffer, size_t from) {
    for (size_t i = from; i < kProbeSize; ++i) {
        ASSERT_EQ(buffer[i], kPattern) << "byte " << i << " was written";
    }
}

TEST(ErrorText, EveryCodeWithATextGivesItsTextAndOk) {
    EXPECT_EQ(std::size(kCodesWithText), 15u);
    for (const CodeText& row : kCodesWithText) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(row.headerValue, row.code);
        char buffer[kProbeSize];
        std::memset(buffer, kPattern, sizeof buffer);
        EXPECT_EQ(KALMO_GetErrorText(row.code, buffer), KALMO_OK);
        EXPECT_STREQ(buffer, row.text);
        EXPECT_LT(std::strlen(row.text), size_t{KALMO_ERROR_TEXT_SIZE});
        ExpectNothingWrittenFrom(buffer, KALMO_ERROR_TEXT_SIZE);
    }
}

TEST(ErrorText, CodesWithoutATextGetTheNumberedTextAndUnknownCode) {
    for (int32_t code : kCodesWithoutText) {
        SCOPED_TRACE(code);
        char buffer[kProbeSize];
        std::memset(buffer, kPattern, sizeof buffer);
        EXPECT_EQ(KALMO_GetErrorText(code, buffer), KALMO_ERR_UNKNOWN_CODE);
        const std::string expected = "KALMO: unknown error code: " + std::to_string(code);
        EXPECT_STREQ(buffer, expected.c_str());
        ExpectNothingWrittenFrom(buffer, KALMO_ERROR_TEXT_SIZE);
    }
}

TEST(ErrorText, NullBufferIsRefusedForEveryCode) {
    for (const CodeText& row : kCodesWithText) {
        EXPECT_EQ(KALMO_GetErrorText(row.code, nullptr), KALMO_ERR_NULL_POINTER) << row.code;
    }
    for (int32_t code : kCodesWithoutText) {
        EXPECT_EQ(KALMO_GetErrorText(code, nullptr), KALMO_ERR_NULL_POINTER) << code;
    }
}

}  // namespace
