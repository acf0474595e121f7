#pragma once

#include <virtualization/cloud/CloudData.h>

#include <functional>

namespace communication::detail {
class CurlEasy;
} // namespace communication::detail

namespace virtualization::cloud {

/// How a detector of the single detection thread talks to its loop: it hands over transfers
/// (a function that configures the handle and one that reads the completed transfer) and
/// reports its final finding.
class ICloudDetectionIO {
public:
    using CurlFunction = std::function<void(communication::detail::CurlEasy&)>;

    virtual ~ICloudDetectionIO() = default;
    virtual void addTransfer(CurlFunction configure, CurlFunction complete) = 0;
    virtual void report(const CLOUD_DATA& data) = 0;

protected:
    ICloudDetectionIO() = default;
    ICloudDetectionIO(const ICloudDetectionIO&) = default;
    ICloudDetectionIO& operator=(const ICloudDetectionIO&) = default;
};

} // namespace virtualization::cloud
