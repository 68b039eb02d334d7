// What the rebuilds of all cache directories share: their counters and
// progress, the summary when the last one ends, and the validation pass
// that then counts every restored entry into its directory's size. While
// store_dirs_rebuilding is above 0 releases of entries with files wait and
// clean logs are refused.
#ifndef QUARN_STORE_REBUILD_H
#define QUARN_STORE_REBUILD_H

struct RebuildCounters {
    int objcount;    // Objects loaded
    int expcount;    // Objects expired
    int scancount;   // Entries scanned
    int clashcount;  // Swapfile clashes avoided
    int dupcount;    // Duplicate URLs purged
    int cancelcount; // Objects cancelled
    int invalid;     // Invalid entries
    int badflags;    // With invalid flags
    int bad_log_op;
    int zero_object_sz;
};

// From storeStartup, after every directory started its rebuild.
void storeRebuildStart(void);
// A directory begins its rebuild: store_dirs_rebuilding counts it. One
// added by a reconfigure once the store was ready holds the store as at
// start-up again (releases wait, clean logs are refused) until its own
// rebuild and the validation after it are over; the local digest is told
// of a ready store once, after the first validation.
void storeRebuildBegin(void);
void storeRebuildProgress(int dirn, int total, int done);
// A directory's rebuild ended (it has lowered store_dirs_rebuilding).
void storeRebuildComplete(const RebuildCounters *dc);
// The validation event.
void storeCleanup(void *unused);

#endif
