// Where the layers are joined: a lower layer reaches a higher one only
// through a hook, and every hook of the server is set here, in one
// function, so that who calls a module from below is found in one file.
// The server's main and every unit test's main call it first, before any
// module starts, so tests run with the server's hooks.
//
// Also here, since the configuration reader looks them up by name from the
// first line on: the store types, removal policies and authentication
// schemes. Deliberately not here: the cache-manager actions and the pools'
// dispose routines, which a module registers when it starts or makes its
// pools (a registry a layer offers, not a call across layers).
#ifndef QUARN_WIRING_H
#define QUARN_WIRING_H

// Sets every hook, including the routines the configuration reader borrows
// from the layers above it. Once per process, before anything else runs.
void wiringSetHooks(void);

#endif
