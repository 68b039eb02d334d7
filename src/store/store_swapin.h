// Swap-in: opening an entry's cache file for a disk reader.
#ifndef QUARN_STORE_SWAPIN_H
#define QUARN_STORE_SWAPIN_H

struct store_client;

// Opens the file of sc's entry as sc->swapin_sio (locked by sc); leaves it
// NULL when the entry has no usable file, and the reader then fails.
void storeSwapInStart(store_client *sc);

#endif
