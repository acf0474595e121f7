#include <mqcomm/MQException.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MQExceptionTest, TextIsCodeTextMessageAndQueueName)
{
    struct Case {
        int code;
        const char* codeText;
    };
    const Case cases[] = {
        {10, "Internal Boost Exception"},
        {20, "Internal Message Queues Exception"},
        {21, "No such file or directory"},
        {22, "Queue already exists. Tried to remove and recreate, but failed on deletion"},
        {23, "Could not connect to target queue"},
        {25, "Target queue is full"},
        {26, "Could not read message from queue"},
        {27, "Attempt to receive message when receive from this side of connection is disabled"},
        {28, "Attempt to send message when sending from this side of connection is disabled"},
        {29, "Could not create message queue"},
        {30, "Could not write message to socket/pipe"},
        {31, "Could not send a message"},
        {11, "Unknown Message Queues Exception"},
        {24, "Unknown Message Queues Exception"},
        {-1, "Unknown Message Queues Exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const mqcomm::MQException e(c.code, "Send queue is full.", "osagent");
        EXPECT_EQ(std::string(c.codeText) + ". Send queue is full. Queue name: osagent", e.what());
        EXPECT_EQ(c.code, e.getCode());
    }
}

TEST(MQExceptionTest, RefusalOfSocketPipeQueueKeepsTrailingBlankAndIsALogicError)
{
    try {
        throw mqcomm::MQException(
            20,
            "Invalid call to "
            "SocketPipeMessageQueueWriterImpl::readFromSocketPipeWithoutReceiverThread ",
            "q1");
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("Internal Message Queues Exception. Invalid call to "
                     "SocketPipeMessageQueueWriterImpl::readFromSocketPipeWithoutReceiverThread "
                     " Queue name: q1",
                     e.what());
    }
}

TEST(MQExceptionTest, EmptyMessageAndQueueName)
{
    const mqcomm::MQException e(28, "", "");
    EXPECT_STREQ("Attempt to send message when sending from this side of connection is disabled. "
                 " Queue name: ",
                 e.what());
}

} // namespace
