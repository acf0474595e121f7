// The in-process store: item reads from the live store and from a snapshot, taking a snapshot
// of a full store, and readers while a writer commits (no locks; no torn values).
#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Snapshot.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// A store of the given format with 200 items written (in format 3 each write takes a slot).
class FilledStore {
public:
    explicit FilledStore(std::uint64_t version, int items = 200) : m_memory(IPS2_STORE_SIZE / 8)
    {
        ips2_accessor_init_new_store(&m_writer, m_memory.data(), IPS2_STORE_SIZE, version);
        const std::string blob(40, 'b');
        for (int i = 0; i < items / 2; ++i) {
            ips2_accessor_set_uint64(&m_writer, IPS2_KEY_GROUP_ID_ITEM_TYPE, i, i);
            ips2_accessor_set_blob(&m_writer, IPS2_KEY_GROUP_ID_ITEM, i, blob.data(), blob.size());
        }
        ips2_accessor_set_uint64(&m_writer, IPS2_KEY_PGID, 0, 42);
        ips2_accessor_set_blob(&m_writer, IPS2_KEY_TENANT, 0, "tenant-abc", 10);
    }
    ~FilledStore() { ips2_accessor_close(&m_writer); }
    void* data() { return m_memory.data(); }
    ips2_accessor* writer() { return &m_writer; }

    ips2_snapshot snapshot()
    {
        ips2_reader reader;
        ips2_reader_init_memory_reader(&reader, m_memory.data(), IPS2_STORE_SIZE);
        ips2_snapshot snapshot{};
        ips2_snapshot_init_from_reader(&snapshot, &reader, 0);
        return snapshot;
    }

private:
    std::vector<std::uint64_t> m_memory;
    ips2_accessor m_writer{};
};

void readUint64(benchmark::State& state, const ips2_accessor* accessor)
{
    std::uint64_t value = 0;
    for (auto _ : state) {
        ips2_accessor_get_uint64(accessor, IPS2_KEY_PGID, 0, &value);
        benchmark::DoNotOptimize(value);
    }
}

void readBlob(benchmark::State& state, const ips2_accessor* accessor)
{
    char buffer[64];
    for (auto _ : state) {
        ips2_accessor_get_blob(accessor, IPS2_KEY_TENANT, 0, buffer, sizeof buffer, nullptr);
        benchmark::DoNotOptimize(buffer);
    }
}

// Runs read on an accessor over the live store or over a snapshot of it.
void readFrom(benchmark::State& state, bool fromSnapshot,
              void (*read)(benchmark::State&, const ips2_accessor*))
{
    FilledStore store(static_cast<std::uint64_t>(state.range(0)));
    ips2_accessor reader{};
    if (fromSnapshot) {
        ips2_snapshot snapshot = store.snapshot();
        ips2_accessor_init_with_snapshot(&reader, &snapshot);
    } else {
        ips2_accessor_init_with_store_memory(&reader, store.data(), IPS2_STORE_SIZE, 0);
    }
    read(state, &reader);
    ips2_accessor_close(&reader);
}

void BM_ReadUint64Live(benchmark::State& state)
{
    readFrom(state, false, readUint64);
}
BENCHMARK(BM_ReadUint64Live)->Arg(2)->Arg(3);

void BM_ReadUint64Snapshot(benchmark::State& state)
{
    readFrom(state, true, readUint64);
}
BENCHMARK(BM_ReadUint64Snapshot)->Arg(2)->Arg(3);

void BM_ReadBlobLive(benchmark::State& state)
{
    readFrom(state, false, readBlob);
}
BENCHMARK(BM_ReadBlobLive)->Arg(2)->Arg(3);

void BM_ReadBlobSnapshot(benchmark::State& state)
{
    readFrom(state, true, readBlob);
}
BENCHMARK(BM_ReadBlobSnapshot)->Arg(2)->Arg(3);

// Format 2 with every entry used; format 3 with every slot used.
void BM_SnapshotOfFullStore(benchmark::State& state)
{
    const auto version = static_cast<std::uint64_t>(state.range(0));
    FilledStore store(version, version == 2 ? 340 : 1022);
    for (auto _ : state) {
        ips2_snapshot snapshot = store.snapshot();
        benchmark::DoNotOptimize(snapshot.data);
        ips2_snapshot_free(&snapshot);
    }
}
BENCHMARK(BM_SnapshotOfFullStore)->Arg(2)->Arg(3);

// A writer thread overwrites an item with words whose halves agree while the benchmark reads
// it; "torn" counts values whose halves differ (must stay 0). Format 2 overwrites in place, so
// the writer never runs out of room.
void BM_ReadWhileWriterCommits(benchmark::State& state)
{
    FilledStore store(2);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        ips2_accessor accessor{};
        ips2_accessor_init_with_store_memory(&accessor, store.data(), IPS2_STORE_SIZE, 1);
        for (std::uint64_t i = 1; !done.load(std::memory_order_relaxed); ++i) {
            ips2_accessor_set_uint64(&accessor, IPS2_KEY_PGID, 0, i << 32 | i);
        }
        ips2_accessor_close(&accessor);
    });
    ips2_accessor reader{};
    ips2_accessor_init_with_store_memory(&reader, store.data(), IPS2_STORE_SIZE, 0);
    std::int64_t torn = 0;
    for (auto _ : state) {
        std::uint64_t value = 0;
        ips2_accessor_get_uint64(&reader, IPS2_KEY_PGID, 0, &value);
        torn += (value >> 32) != (value & 0xFFFFFFFFu) && value != 42;
    }
    done = true;
    writer.join();
    ips2_accessor_close(&reader);
    state.counters["torn"] = static_cast<double>(torn);
}
BENCHMARK(BM_ReadWhileWriterCommits);

// Format 3: a writer commits two-item transactions (until the slots run out); readers check
// that the second item never lags behind the first.
void BM_ReadWhileWriterCommitsTransactions(benchmark::State& state)
{
    std::vector<std::uint64_t> memory(IPS2_STORE_SIZE / 8);
    ips2_accessor owner{};
    ips2_accessor_init_new_store(&owner, memory.data(), IPS2_STORE_SIZE, 3);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint64_t i = 1; i < 500 && !done.load(std::memory_order_relaxed); ++i) {
            ips2_accessor transaction{};
            if (ips2_accessor_init_begin_transaction(&transaction, &owner) != IPS2_OK) {
                break;
            }
            ips2_accessor_set_uint64(&transaction, IPS2_KEY_PGID, 0, i);
            ips2_accessor_set_uint64(&transaction, IPS2_KEY_HOSTID, 0, i);
            ips2_accessor_commit_and_close(&transaction);
        }
    });
    ips2_accessor reader{};
    ips2_accessor_init_with_store_memory(&reader, memory.data(), IPS2_STORE_SIZE, 0);
    std::int64_t torn = 0;
    for (auto _ : state) {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        const int rc = ips2_accessor_get_uint64(&reader, IPS2_KEY_PGID, 0, &first);
        ips2_accessor_get_uint64(&reader, IPS2_KEY_HOSTID, 0, &second);
        torn += rc == IPS2_OK && second < first;
    }
    done = true;
    writer.join();
    ips2_accessor_close(&reader);
    ips2_accessor_close(&owner);
    state.counters["torn"] = static_cast<double>(torn);
}
BENCHMARK(BM_ReadWhileWriterCommitsTransactions);

} // namespace
