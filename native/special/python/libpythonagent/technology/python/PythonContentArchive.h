#pragma once

// The archive form of the Python content that the processes of a forking server send to the
// companion: GC, heap and thread measurements, software components, stack samples and pause
// requests. Include this header wherever such content is written or read
// (basics::serializer::serialize / deserialize, FunctionRegistry::registerFunction): the
// serialize functions below are found by argument-dependent lookup, so a missing include does
// not compile.
//
// Items are written with boost's own forms (class preambles, the shared pointer, vectors,
// strings), byte for byte. Reading trusts nothing of the input: every count and length is
// checked against the limits below before anything is allocated, storage grows only as far as
// bytes actually arrive, and the captured sample behind the shared pointer is read by hand:
// boost's pointer loading takes class and object ids from the input and can be steered into
// adopting an object it does not own. A check that fails throws std::length_error or
// std::runtime_error, which the typed serializer turns into the item's read error.

#include <technology/python/dorv/PythonSoftwareComponent.h>
#include <technology/python/metrics/PythonMetrics.h>
#include <technology/python/sampling/IPCStackSamples.h>

#include <basics/serializer/Serializer.h>
#include <util/IClockProviderSerialization.h>

#include <boost/serialization/array.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/shared_ptr.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace technology::python::contentarchive {

/// Longest text read from an item (component names, versions, locations, thread names).
inline constexpr std::size_t MAX_STRING_BYTES = 64 * 1024;
/// Most threads of one stack-sample item (thread samples and thread infos alike); well above
/// the sampler's default thread read limit of 1000.
inline constexpr std::size_t MAX_THREADS = 10'000;
/// Most frames per thread of one stack-sample item: frames are bounded by threads times this.
inline constexpr std::size_t MAX_FRAMES_PER_THREAD = 10'000;
/// How many elements a vector grows by before their bytes have been read.
inline constexpr std::size_t GROWTH_STEP = 4096;

/// The header's type name of a content type.
template <typename T>
constexpr std::string_view contentTypeName() noexcept
{
    return basics::serializer::itemTypeName<T>();
}

/// The item of a content value, or the serializer's error.
template <typename T>
tl::expected<std::string, util::Result> writeItem(const T& content)
{
    return basics::serializer::serialize(content);
}

/// Fills `content` from an item made by writeItem<T>; the error names the first failed check.
template <typename T>
util::Result readItem(std::string_view item, T& content)
{
    return basics::serializer::deserialize(item, content);
}

namespace detail {

/// Throws std::length_error naming the field when `count` exceeds `limit`.
void checkCount(std::string_view field, std::uint64_t count, std::uint64_t limit);
/// Throws std::runtime_error naming the field and the value met.
[[noreturn]] void throwUnexpected(std::string_view field, std::int64_t value);

/// A std::string as boost writes it (8-byte length, the bytes), at most MAX_STRING_BYTES.
template <typename Archive>
void loadString(Archive& archive, std::string& text, std::string_view field)
{
    std::uint64_t length = 0;
    archive >> length;
    checkCount(field, length, MAX_STRING_BYTES);
    text.resize(static_cast<std::size_t>(length));
    if (length != 0) {
        archive.load_binary(text.data(), text.size());
    }
}

/// A vector of class objects as boost writes it (count, element version, the elements), at
/// most `limit` elements; grows with the elements read.
template <typename Archive, typename T>
void loadObjectVector(Archive& archive, std::vector<T>& values, std::size_t limit,
                      std::string_view field)
{
    boost::serialization::collection_size_type count;
    archive >> count;
    checkCount(field, count, limit);
    boost::serialization::item_version_type itemVersion(0);
    archive >> itemVersion;
    values.clear();
    values.reserve(std::min<std::size_t>(count, GROWTH_STEP));
    for (std::size_t i = 0; i < count; ++i) {
        T value{};
        archive >> value;
        values.push_back(std::move(value));
    }
}

/// A vector of 64-bit values as boost writes it (count, the values as one block), at most
/// `limit` values; grows by GROWTH_STEP values as their bytes are read.
template <typename Archive>
void loadValueVector(Archive& archive, std::vector<std::uint64_t>& values, std::size_t limit,
                     std::string_view field)
{
    boost::serialization::collection_size_type count;
    archive >> count;
    checkCount(field, count, limit);
    values.clear();
    std::size_t done = 0;
    while (done < count) {
        const std::size_t step = std::min<std::size_t>(count - done, GROWTH_STEP);
        values.resize(done + step);
        archive.load_binary(values.data() + done, step * sizeof(std::uint64_t));
        done += step;
    }
}

/// The class preamble that boost writes at a class's first appearance: a tracking byte and a
/// four-byte class version, which must not exceed `maxVersion`.
template <typename Archive>
bool loadPreamble(Archive& archive, std::uint32_t maxVersion, std::string_view field)
{
    std::int8_t tracking = 0;
    std::uint32_t version = 0;
    archive >> tracking;
    archive >> version;
    if (version > maxVersion) {
        throwUnexpected(field, version);
    }
    return tracking != 0;
}

} // namespace detail

} // namespace technology::python::contentarchive

// The envelopes' names without the time point's default duration.
template <>
struct basics::serializer::ItemTypeName<technology::python::metrics::PythonGcMeasurement> {
    static constexpr std::string_view value =
        "osmetrics::ProcessMeasurementEnvelope<std::chrono::time_point<util::IClockProvider>, "
        "technology::python::metrics::PythonGcMetrics>";
};
template <>
struct basics::serializer::ItemTypeName<technology::python::metrics::PythonThreadMeasurement> {
    static constexpr std::string_view value =
        "osmetrics::ProcessMeasurementEnvelope<std::chrono::time_point<util::IClockProvider>, "
        "technology::python::metrics::PythonThreadMetrics>";
};
template <>
struct basics::serializer::ItemTypeName<technology::python::metrics::PythonHeapMeasurement> {
    static constexpr std::string_view value =
        "osmetrics::ProcessMeasurementEnvelope<std::chrono::time_point<util::IClockProvider>, "
        "technology::python::metrics::PythonHeapMetrics>";
};

namespace technology::python::metrics {

template <typename Archive>
void serialize(Archive& archive, PythonGcMetrics& metrics, unsigned int /*version*/)
{
    archive& metrics.collectionCount;
    archive& metrics.collectedObjects;
    archive& metrics.uncollectableObjects;
    archive& metrics.collectionTimeMs;
}

template <typename Archive>
void serialize(Archive& archive, PythonHeapMetrics& metrics, unsigned int /*version*/)
{
    archive& metrics.allocatedBlocks;
}

template <typename Archive>
void serialize(Archive& archive, PythonThreadMetrics& metrics, unsigned int /*version*/)
{
    archive& metrics.active;
}

} // namespace technology::python::metrics

namespace technology::python::dorv {

template <typename Archive>
void save(Archive& archive, const PythonSoftwareComponent& component, unsigned int /*version*/)
{
    archive << component.name;
    archive << component.version;
    archive << component.location;
}

template <typename Archive>
void load(Archive& archive, PythonSoftwareComponent& component, unsigned int /*version*/)
{
    python::contentarchive::detail::loadString(archive, component.name, "name");
    python::contentarchive::detail::loadString(archive, component.version, "version");
    python::contentarchive::detail::loadString(archive, component.location, "location");
}

template <typename Archive>
void serialize(Archive& archive, PythonSoftwareComponent& component, unsigned int version)
{
    boost::serialization::split_free(archive, component, version);
}

} // namespace technology::python::dorv

namespace technology::python::sampling {

template <typename Archive>
void serialize(Archive& archive, IPCPauseAmbientSampling& pause, unsigned int /*version*/)
{
    archive& pause.pid;
}

template <typename Archive>
void serialize(Archive& archive, CapturedThreadSample& thread, unsigned int /*version*/)
{
    archive& thread.threadId;
    archive& thread.firstFrame;
    archive& thread.frameCount;
}

template <typename Archive>
void save(Archive& archive, const IPCStackSampleThreadInfo& info, unsigned int /*version*/)
{
    archive << info.cpuTimeMillis;
    archive << info.name;
    archive << info.kind;
}

template <typename Archive>
void load(Archive& archive, IPCStackSampleThreadInfo& info, unsigned int /*version*/)
{
    archive >> info.cpuTimeMillis;
    python::contentarchive::detail::loadString(archive, info.name, "name");
    archive >> info.kind;
}

template <typename Archive>
void serialize(Archive& archive, IPCStackSampleThreadInfo& info, unsigned int version)
{
    boost::serialization::split_free(archive, info, version);
}

// The two vectors of class objects: more specialised than boost's vector load, so that these
// are the ones chosen.
template <typename Archive>
void load(Archive& archive, std::vector<CapturedThreadSample>& threads, unsigned int /*version*/)
{
    python::contentarchive::detail::loadObjectVector(archive, threads, python::contentarchive::MAX_THREADS,
                                              "threads");
}

template <typename Archive>
void load(Archive& archive, std::vector<IPCStackSampleThreadInfo>& infos,
          unsigned int /*version*/)
{
    python::contentarchive::detail::loadObjectVector(archive, infos, python::contentarchive::MAX_THREADS,
                                              "threadInfos");
}

template <typename Archive>
void save(Archive& archive, const CapturedInterpreterSample& sample, unsigned int /*version*/)
{
    archive << sample.threads;
    archive << sample.frames;
}

template <typename Archive>
void load(Archive& archive, CapturedInterpreterSample& sample, unsigned int /*version*/)
{
    archive >> sample.threads;
    python::contentarchive::detail::loadValueVector(
        archive, sample.frames, sample.threads.size() * python::contentarchive::MAX_FRAMES_PER_THREAD,
        "frames");
}

template <typename Archive>
void serialize(Archive& archive, CapturedInterpreterSample& sample, unsigned int version)
{
    boost::serialization::split_free(archive, sample, version);
}

template <typename Archive>
void save(Archive& archive, const IPCStackSamples& samples, unsigned int /*version*/)
{
    archive << samples.pid;
    archive << samples.processCpuTimeMillis;
    archive << samples.samples;
    archive << samples.threadInfos;
}

/// The shared pointer as boost writes it, read by hand: the pointer's preamble (version 1 at
/// most), the class id (-1 for null, else the captured sample's running class number 2), the
/// captured sample's preamble and, when it is tracked, its object id 0; then the sample.
template <typename Archive>
void load(Archive& archive, IPCStackSamples& samples, unsigned int /*version*/)
{
    namespace detail = python::contentarchive::detail;
    static constexpr std::int16_t NULL_CLASS_ID = -1;
    static constexpr std::int16_t SAMPLE_CLASS_ID = 2;
    archive >> samples.pid;
    archive >> samples.processCpuTimeMillis;
    detail::loadPreamble(archive, 1, "samples pointer version");
    std::int16_t classId = 0;
    archive >> classId;
    if (classId == NULL_CLASS_ID) {
        samples.samples.reset();
    } else if (classId != SAMPLE_CLASS_ID) {
        detail::throwUnexpected("samples class id", classId);
    } else {
        if (detail::loadPreamble(archive, 0, "samples version")) {
            std::uint32_t objectId = 0;
            archive >> objectId;
            if (objectId != 0) {
                detail::throwUnexpected("samples object id", objectId);
            }
        }
        auto sample = std::make_shared<CapturedInterpreterSample>();
        load(archive, *sample, 0);
        samples.samples = std::move(sample);
    }
    archive >> samples.threadInfos;
}

template <typename Archive>
void serialize(Archive& archive, IPCStackSamples& samples, unsigned int version)
{
    boost::serialization::split_free(archive, samples, version);
}

} // namespace technology::python::sampling

template <>
struct fmt::formatter<technology::python::dorv::PythonSoftwareComponent>
    : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const technology::python::dorv::PythonSoftwareComponent& component,
                FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::formatter<std::string_view>::format(component.toString(), ctx);
    }
};
