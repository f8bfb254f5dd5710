#ifndef PINNEDCORES_H
#define PINNEDCORES_H

#include <sched.h>

// Keeps the calling thread to the first `count` of the cores it may run on while the object
// lives, as taskset does to a whole program; threads it starts meanwhile inherit that.
class PinnedCores
{
public:
    explicit PinnedCores(int count)
    {
        CPU_ZERO(&saved);
        sched_getaffinity(0, sizeof saved, &saved);
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &narrowed);
                ++taken;
            }
        }
        pinned = CPU_COUNT(&narrowed) == count
            && sched_setaffinity(0, sizeof narrowed, &narrowed) == 0;
    }
    ~PinnedCores()
    {
        if (pinned)
            sched_setaffinity(0, sizeof saved, &saved);
    }
    PinnedCores(const PinnedCores &) = delete;
    PinnedCores &operator=(const PinnedCores &) = delete;

    // False when the thread may run on fewer cores than asked for; it is left as it was.
    bool isPinned() const { return pinned; }

private:
    cpu_set_t saved;
    bool pinned = false;
};

#endif // PINNEDCORES_H
