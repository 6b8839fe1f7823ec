#pragma once
// The workers of one download of a repair -- its chunks, or its deltas -- run from the run's
// thread: started as the request window grows (request_window.h), the window set again from what
// the line showed, the progress emitted. Each worker keeps one request in flight, takes the next
// item from the shared list and leaves when the list is done, the window shrank below it
// (leave_for_window) or the stop flag is set.
#include <cstdint>
#include <functional>

#include "patch/repair/chunk_fetch.h"
#include "patch/repair/request_window.h"
#include "patch/run_state.h"

namespace quor::patch {

// The most requests in flight the run's options allow: under a download limit, one for every
// share of it; without one, as many as the line needs.
std::int32_t requests_allowed(std::uint64_t limit_kib);

// Returns when `items` items are done (shared.completed) and every worker has left, or once
// shared.stop is set -- by a worker's failure, or here when the run is cancelled. Emits progress
// ("downloading") with shared.completed as chunks_done and shared.downloaded_bytes as
// bytes_downloaded. Every worker started has been joined when it returns.
void run_download_crew(RunState& run, ChunkFetchShared& shared, std::uint64_t items,
                       const WindowBounds& bounds, const std::function<void()>& worker);

}  // namespace quor::patch
