// jemalloc's settings for the programs that link it. Without a background
// thread, freed pages go back to the system only when a thread allocates
// again: a proxy that falls idle after a burst (a backend outage, a minute of
// a large fleet) would keep its peak resident size for as long as it idles.
// One such thread purges for all arenas.
#ifdef QV_JEMALLOC
extern "C" {
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the allocator reads this symbol by name
const char* malloc_conf = "background_thread:true,max_background_threads:1";
}
#endif
