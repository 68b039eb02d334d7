// The hosts file (hosts_file): its names and addresses are entered into the
// IP and reverse-name caches as entries that never expire.
#ifndef QUARN_ETC_HOSTS_H
#define QUARN_ETC_HOSTS_H

struct wordlist;

// Reads hosts_file into the IP and reverse-name caches.
void parseEtcHosts(void);
// Where parseEtcHosts enters what it reads: by default
// ipcacheAddEntryFromHosts (0 = entered, else the line is dropped) and
// fqdncacheAddEntryFromHosts. Tests point them at their own recorders.
extern int (*etcHostsAddName)(const char *name, const char *address);
extern int (*etcHostsAddAddress)(const char *address, wordlist *names);

#endif
