#include "llamaruntime.h"

#include <ggml-backend.h>
#include <llama.h>

#include <algorithm>
#include <mutex>

#include <sched.h>

namespace {
std::mutex runtimeMutex;
bool runtimeReady = false;
}

void initLlamaRuntime()
{
    std::lock_guard<std::mutex> lock(runtimeMutex);
    if (runtimeReady)
        return;
    ggml_backend_load_all();
    llama_backend_init();
    llama_numa_init(GGML_NUMA_STRATEGY_DISABLED);
    runtimeReady = true;
}

void freeLlamaRuntime()
{
    std::lock_guard<std::mutex> lock(runtimeMutex);
    if (!runtimeReady)
        return;
    llama_backend_free();
    runtimeReady = false;
}

int llamaThreadCount()
{
    // A computation step waits for its slowest thread: a thread that has no core of its own
    // holds every step up while it waits for one, so more threads than cores is much slower.
    int cores = GGML_DEFAULT_N_THREADS;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = CPU_COUNT(&allowed);
    return std::clamp(cores, 1, GGML_DEFAULT_N_THREADS);
}
