// The store log: one line per store event (release, swap-out done, swap-out
// that could not start), for the operator.
#ifndef QUARN_STORE_LOG_H
#define QUARN_STORE_LOG_H

struct StoreEntry;

enum { STORE_LOG_CREATE, STORE_LOG_SWAPIN, STORE_LOG_SWAPOUT, STORE_LOG_RELEASE, STORE_LOG_SO_FAIL };

// Nothing when the log is not open.
void storeLog(int tag, const StoreEntry *e);
// Opens cache_store_log unless it is "none"; a failure is fatal.
void storeLogFileOpen(void);
void storeLogFileClose(void);
void storeLogFileRotate(void);

#endif
