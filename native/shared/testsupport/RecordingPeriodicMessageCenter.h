#pragma once

// A periodic message centre that runs nothing and keeps every periodic request and event
// registered with it, so that a test can build the request and feed answers through the registered
// functions.

#include <agent/communication/PeriodicMessageCenter.h>

#include <string>
#include <vector>

namespace testsupport {

class RecordingPeriodicMessageCenter final
    : public agent::communication::NoopPeriodicMessageCenter {
public:
    struct Registration {
        agent::communication::ContentType contentType;
        MessageFunction request;
        AnswerFunction answer;
        const ProtobufCMessageDescriptor* answerDescriptor;
        RequestOptions options;
    };

    void registerPeriodicRequest(agent::communication::ContentType contentType,
                                 MessageFunction request, AnswerFunction answer,
                                 const ProtobufCMessageDescriptor* answerDescriptor,
                                 const RequestOptions& options, SimpleFunction) override
    {
        requests.push_back(
            {contentType, std::move(request), std::move(answer), answerDescriptor, options});
    }

    struct EventRegistration {
        agent::communication::ContentType contentType;
        MessageFunction event;
        EventOptions options;
    };

    void registerPeriodicEvent(agent::communication::ContentType contentType, MessageFunction event,
                               const EventOptions& options) override
    {
        events.push_back({contentType, std::move(event), options});
    }

    std::vector<Registration> requests;
    std::vector<EventRegistration> events;
};

} // namespace testsupport
