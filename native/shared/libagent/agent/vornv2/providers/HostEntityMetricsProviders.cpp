// The disk and network-interface providers: families keyed by the entity's source id and id.

#include <agent/vornv2/providers/DiskMetricsProvider.h>
#include <agent/vornv2/providers/NicMetricsProvider.h>

#include <agent/IAgentModule.h>
#include <agent/communication/ProtocolTexts.h>
#include <agent/communication/VarnholdexId.h>
#include <agent/metrics/DeriveEntityId.h>
#include <osmetrics/HostMetrics.h>
#include <vornv2/VornV2Options.h>

#include <util/RuntimeConfig.h>

#include <utility>

namespace agent::vornv2::providers {

namespace {

// The position of a row is its meaning: addDiscMetrics writes to m_families[0] to m_families[7] by
// number, and the metadata output pairs family i with row i. Moving a row without changing those
// indices would put, say, free bytes under the key for used bytes.
constexpr std::array<MetricRow, DiskMetricsProvider::FAMILY_COUNT> DISK_METRICS = {{
    {"zq.host.disk.used", ::vornv2::Type::gauge, "bytes"},
    {"zq.host.disk.avail", ::vornv2::Type::gauge, "bytes"},
    {"zq.host.disk.free", ::vornv2::Type::gauge, "%"},
    {"zq.host.disk.used.percent", ::vornv2::Type::gauge, "%"},
    {"zq.host.disk.bytes_read", ::vornv2::Type::gaugeCalculateRate, "bytes/s"},
    {"zq.host.disk.bytes_written", ::vornv2::Type::gaugeCalculateRate, "bytes/s"},
    {"zq.host.disk.read_ops", ::vornv2::Type::gaugeCalculateRate, ""},
    {"zq.host.disk.write_ops", ::vornv2::Type::gaugeCalculateRate, ""},
}};

// Row 0 takes the bytes read and row 1 the bytes written in addNicMetrics, so received and sent
// depend on this order.
constexpr std::array<MetricRow, NicMetricsProvider::FAMILY_COUNT> NIC_METRICS = {{
    {"zq.host.net.nic.bytes_rx", ::vornv2::Type::gaugeCalculateRate, "bytes/s"},
    {"zq.host.net.nic.bytes_tx", ::vornv2::Type::gaugeCalculateRate, "bytes/s"},
}};

/// The entity type name of network interfaces in the server protocol's table.
constexpr std::int32_t NETWORK_INTERFACE_TYPE_INDEX = 6;

template <std::size_t N, std::size_t... I>
std::array<EntityFamily, N> buildFamilies(util::Log* log,
                                          const std::shared_ptr<::vornv2::VornV2Options>& options,
                                          const std::array<MetricRow, N>& rows,
                                          std::string_view entityKey,
                                          std::index_sequence<I...> /*unused*/)
{
    return {EntityFamily(log, options, rows[I].type, rows[I].key,
                         {"zq.varnholdex_source.id", entityKey})...};
}

// Families are written in table order, the same order composeFamilyMetadata uses.
template <std::size_t N>
void composeFamilies(const std::array<EntityFamily, N>& families, Provider::LineOutput out)
{
    for (const auto& family : families) {
        family.composeMetrics(out);
    }
}

template <std::size_t N>
void composeFamilyMetadata(const std::array<EntityFamily, N>& families,
                           const std::array<MetricRow, N>& rows, Provider::LineOutput out)
{
    // One index serves both arrays; the shared N makes the compiler reject a table whose length
    // differs from the family array, but not one whose rows are in another order.
    for (std::size_t i = 0; i < N; ++i) {
        appendMetadata(out, families[i].metadata(), rows[i]);
    }
}

template <std::size_t N>
void clearFamilies(std::array<EntityFamily, N>& families)
{
    for (auto& family : families) {
        family.clearPayloads();
    }
}

template <std::size_t N>
void resetFamilies(std::array<EntityFamily, N>& families)
{
    for (auto& family : families) {
        family.reset();
    }
}

// The default of false means enrichment is on unless the property is set. Both providers register
// the same name, so one setting governs disks and network interfaces alike.
util::RuntimeBooleanProperty enrichmentSwitch(IAgentModule& agent)
{
    return agent.getRuntimeConfig().registerBoolean("debugDisableVarnholdexEnrichmentNative",
                                                    false);
}

} // namespace

std::optional<std::string> entitySourceId(const util::RuntimeBooleanProperty& enrichmentOff,
                                          const std::string& entityId, util::Log* log)
{
    // The property is read at each call, not once at construction. As the source id is part of the
    // key, a change at run time makes the same entity continue under a different key, without the
    // first dimension or with it.
    if (enrichmentOff.get()) {
        return std::nullopt;
    }
    return communication::normalizeVarnholdexId(entityId, log);
}

// ---- disks

DiskMetricsProvider::DiskMetricsProvider(gsl::not_null<IAgentModule*> agent)
    : MetricsProvider(agent), m_measurement(*agent), m_options(makeOptions()),
      m_enrichmentOff(enrichmentSwitch(*agent)),
      m_families(buildFamilies(log(), m_options, DISK_METRICS, "zq.entity.disk",
                               std::make_index_sequence<FAMILY_COUNT>{}))
{
}

util::Result DiskMetricsProvider::addPayloads(const Interval& /*interval*/,
                                              const osapi::Info& /*info*/)
{
    return addDiscMetrics();
}

util::Result DiskMetricsProvider::addDiscMetrics()
{
    constexpr std::string_view function =
        "agent::vornv2::providers::DiskMetricsProvider::addDiscMetrics";
    // Disks are part of the host measurements, which the network interfaces below are read from as
    // well. The callback captures locals by reference and must not outlive this call.
    return m_measurement.sample(
        function, "disk", "disk ", debugLogFor(DEBUG_MEASUREMENT),
        &osmetrics::IMeasurementSupplier::getHostMeasurements,
        [&](const osmetrics::HostMetrics& host, ::vornv2::Metric::TimePoint t) -> util::Result {
            util::Log* debug = debugLogFor(DEBUG_DISKS);
            // A failed disk reading is logged and ends in a default result rather than an error,
            // so it costs this sample's disk values and nothing else. The check must come before
            // the loop, which dereferences host.disks.
            if (!host.disks) {
                debugLine(debug, "{}: Metric dropped - error reading '{}': {}",
                          "agent::vornv2::providers::DiskMetricsProvider", "disks",
                          host.disks.error());
                return {};
            }
            for (const osapi::info::Disk& disk : *host.disks) {
                // The mount point, together with the host id, decides the entity id, so two disks
                // differ by where they are mounted. The hex part is padded to 16 upper-case
                // digits: 0x1A2B becomes DISK-0000000000001A2B.
                const std::string& mount = disk.mount.mountPoint;
                // The host id is asked for every disk: it may change while the agent runs.
                const std::string entityId = fmt::format(
                    "DISK-{:016X}", diskIdOfMountPoint(agent().getOsiId(), mount));
                debugLine(debug, "{}: Writing disk metrics for dim '{}' (mount: '{}')", function,
                          entityId, mount);
                // The key is built once per disk and used for all its families, so its eight
                // series carry identical dimensions. The entity id is always present in it, while
                // the source id may be absent.
                const EntityFamily::Key key{entitySourceId(m_enrichmentOff, entityId, log()),
                                            entityId};
                // Converting to double before the arithmetic keeps the later multiplication by 100
                // from overflowing an integer and keeps the fraction of the percentage.
                const auto total = static_cast<double>(disk.space.total.get());
                const auto available = static_cast<double>(disk.space.available.get());
                m_families[0].add(key, t, static_cast<double>(disk.space.used.get()));
                m_families[1].add(key, t, available);
                // A disk that reports a total of 0 still gets its used and available bytes, but no
                // percentages, as the division would yield no usable number.
                if (disk.space.total.get() > 0) {
                    // Both percentages come from the available space, so they add up to 100. With
                    // a total of 200 GB and 50 GB available, free is 25 and used is 75. Space that
                    // is neither used nor available therefore counts as used here, though not in
                    // the used bytes.
                    const double free = available * 100 / total;
                    m_families[2].add(key, t, free);
                    m_families[3].add(key, t, 100 - free);
                }
                // Without the flag the four I/O families get no value for this disk, instead of a
                // zero that would look like an idle one. The figures are passed on as read; these
                // rows have the type gaugeCalculateRate, and no rate is worked out here.
                if (disk.flags.test(osapi::info::Disk::HasIo)) {
                    m_families[4].add(key, t, static_cast<double>(disk.io.bytesRead.get()));
                    m_families[5].add(key, t, static_cast<double>(disk.io.bytesWritten.get()));
                    m_families[6].add(key, t, static_cast<double>(disk.io.countRead));
                    m_families[7].add(key, t, static_cast<double>(disk.io.countWrite));
                }
            }
            return {};
        });
}

::vornv2::Resource DiskMetricsProvider::resources() const
{
    ::vornv2::Resource resource = createResource();
    // The source type depends on the same switch as the source id in the keys, so that type and id
    // are sent or left out together.
    if (!m_enrichmentOff.get()) {
        logResourceDimension("agent::vornv2::providers::DiskMetricsProvider::resources",
                             "zq.varnholdex_source.type", "DISK");
        resource.addDimension(::vornv2::DimensionTarget::own, "zq.varnholdex_source.type",
                              ::vornv2::Kvp(std::string("DISK")));
    }
    return resource;
}

void DiskMetricsProvider::clearPayloads()
{
    // Works on all eight families, including those that got no value for a disk without I/O
    // figures.
    clearFamilies(m_families);
}

void DiskMetricsProvider::reset()
{
    resetFamilies(m_families);
}

void DiskMetricsProvider::composeMetrics(LineOutput out) const
{
    composeFamilies(m_families, out);
}

void DiskMetricsProvider::composeMetadata(LineOutput out) const
{
    composeFamilyMetadata(m_families, DISK_METRICS, out);
}

// ---- network interfaces

NicMetricsProvider::NicMetricsProvider(gsl::not_null<IAgentModule*> agent)
    : MetricsProvider(agent), m_measurement(*agent), m_options(makeOptions()),
      m_hostEntityId(agent->getOsiId()), m_enrichmentOff(enrichmentSwitch(*agent)),
      m_families(buildFamilies(log(), m_options, NIC_METRICS, "zq.entity.network_interface",
                               std::make_index_sequence<FAMILY_COUNT>{}))
{
}

util::Result NicMetricsProvider::addPayloads(const Interval& /*interval*/,
                                             const osapi::Info& /*info*/)
{
    return addNicMetrics();
}

util::Result NicMetricsProvider::addNicMetrics()
{
    constexpr std::string_view function =
        "agent::vornv2::providers::NicMetricsProvider::addNicMetrics";
    // Takes the same host measurements as the disk provider, but through this provider's own
    // m_measurement, so the sampling of one does not go through the state of the other.
    return m_measurement.sample(
        function, "NIC", "nic ", debugLogFor(DEBUG_MEASUREMENT),
        &osmetrics::IMeasurementSupplier::getHostMeasurements,
        [&](const osmetrics::HostMetrics& host, ::vornv2::Metric::TimePoint t) -> util::Result {
            util::Log* debug = debugLogFor(DEBUG_NICS);
            // As with the disks, a failed reading is logged and yields a default result; the
            // dereference in the loop relies on this early return.
            if (!host.networkInterfaces) {
                debugLine(debug, "{}: Metric dropped - error reading '{}': {}",
                          "agent::vornv2::providers::NicMetricsProvider", "networkInterfaces",
                          host.networkInterfaces.error());
                return {};
            }
            for (const auto& [name, nic] : *host.networkInterfaces) {
                // The id is derived from nic.name, while the debug line below prints the map's
                // key. The number is padded to 16 hex digits, which gives ids of a fixed length
                // after the type name.
                const std::string entityId =
                    fmt::format("{}-{:016X}",
                                communication::meTypeNameByIndex(NETWORK_INTERFACE_TYPE_INDEX),
                                metrics::deriveEntityId(m_hostEntityId, nic.name));
                debugLine(debug, "{}: Writing netif metrics for dim '{}' (netif: '{}')",
                          function, entityId, name);
                // An interface without I/O figures has nothing else to report, so it is skipped
                // altogether. The debug line has already been written by then, so its presence in
                // the log does not prove that values were added.
                if (!nic.hasIo) {
                    continue;
                }
                const EntityFamily::Key key{entitySourceId(m_enrichmentOff, entityId, log()),
                                            entityId};
                // Index 0 is the received and index 1 the sent row of NIC_METRICS. The byte
                // figures go in unchanged, under the rate type of these rows.
                m_families[0].add(key, t, static_cast<double>(nic.io.bytesRead.get()));
                m_families[1].add(key, t, static_cast<double>(nic.io.bytesWritten.get()));
            }
            return {};
        });
}

::vornv2::Resource NicMetricsProvider::resources() const
{
    ::vornv2::Resource resource = createResource();
    // The same condition as in entitySourceId, so the resource does not name a source type while
    // the keys lack a source id.
    if (!m_enrichmentOff.get()) {
        logResourceDimension("agent::vornv2::providers::NicMetricsProvider::resources",
                             "zq.varnholdex_source.type", "NETWORK_INTERFACE");
        resource.addDimension(::vornv2::DimensionTarget::own, "zq.varnholdex_source.type",
                              ::vornv2::Kvp(std::string("NETWORK_INTERFACE")));
    }
    return resource;
}

void NicMetricsProvider::clearPayloads()
{
    clearFamilies(m_families);
}

void NicMetricsProvider::reset()
{
    resetFamilies(m_families);
}

void NicMetricsProvider::composeMetrics(LineOutput out) const
{
    composeFamilies(m_families, out);
}

void NicMetricsProvider::composeMetadata(LineOutput out) const
{
    // NIC_METRICS must be the table that built m_families; the disk table would not compile here
    // because its length differs.
    composeFamilyMetadata(m_families, NIC_METRICS, out);
}

} // namespace agent::vornv2::providers
